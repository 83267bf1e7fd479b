#pragma once
// Endpoints: every loop's Unix datagram socket under the phone root's "/tmp/.msgbus/",
// and the process-wide tables of loops, bound endpoints and THREAD_ID names.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/msgbusInternal.h"

namespace ns_msgbus {

// Process-wide tables. Never destroyed: static loop objects outlive ordinary statics.
struct busRegistry {
    std::mutex mutex;
    std::vector<chThreadLocal*> loops;            // every loop object alive
    std::map<std::string, chThreadLocal*> bound;  // socket path -> loop of this process
    std::vector<std::string> names;               // THREAD_ID - 1 -> name
};
busRegistry& registry();

bool validName(const std::string& name);
std::string busDir();
// The socket path of an endpoint; false (logged) for a bad name or an over-long path.
bool endpointPath(const std::string& name, std::string& path);
bool endpointLive(const std::string& path);
THREAD_ID idForName(const std::string& name);
bool pathForId(THREAD_ID id, std::string& path);

bool bindEndpoint(chThreadLocal& loop);
void unbindEndpoint(chThreadLocal& loop);

// One datagram to an endpoint socket, passFd (>= 0) travelling with it.
bool sendDatagram(const std::string& path, const std::vector<unsigned char>& bytes, int passFd, int timeoutMs);

enum class recvResult { none, message, dropped };
// The next datagram on the loop's socket, decoded and checked into msg.
recvResult receiveDatagram(loopState& s, msgObject& msg);

}  // namespace ns_msgbus
