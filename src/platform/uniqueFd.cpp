#include "platform/uniqueFd.h"

#include <cerrno>
#include <cstring>

// fdWriteAll lives with the file layer (files.cpp), whose recorder sees every write.

ssize_t fdSendDatagram(int sock, const void* addr, socklen_t addrLen, const void* data, size_t size, int passFd,
                       int flags) {
    iovec iov{const_cast<void*>(data), size};
    msghdr mh{};
    mh.msg_name = const_cast<void*>(addr);
    mh.msg_namelen = addrLen;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};  // no stray bytes go out in the padding
    if (passFd >= 0) {
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof(cbuf);
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    return ::sendmsg(sock, &mh, flags);
}
