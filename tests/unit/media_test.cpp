/*
 * Runs the installers for pictures, ringtones and logos from end to end. A source file is put in
 * the test root's /tmp, install() has a parser chosen by format and type and hands it the file,
 * and the test then compares the result, the target directory and the log. MediaTest makes the
 * source files: real ones with ImageMagick and Python, or sparse ones where only the size counts.
 * ScaleTest holds the tests that go through the scaling script, either the phone's own or one that
 * records its arguments.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/devactions.h"
#include "platform/files.h"
#include "process.h"
#include "resourceTest.h"
#include "sysutil.h"

namespace {

constexpr const char* kScript = "/phone/scripts/imageScale.sh";
constexpr const char* kVerdict = "/tmp/imageScale.out";

// Device ids of the models the tables name.
constexpr int kAlder = 0, kWalnut = 21, kPine = 22, kYew = 27, kJuniper = 34;

class MediaTest : public resourceTest {
protected:
    // A real picture made by ImageMagick at a phone path.
    void picture(const std::string& phonePath, const char* format, int w, int h) {
        // The write puts the file and its directory in place first, since convert makes no
        // directories. ASSERT works only in a void function and ends just this helper, so the
        // calling test goes on.
        root.write(phonePath, "");
        std::string out;
        // The format before the colon tells ImageMagick what to write. It would otherwise go by
        // the extension, and a name such as "bg" has none.
        ASSERT_EQ(runProgram({"/usr/bin/convert", "-size", std::to_string(w) + "x" + std::to_string(h),
                              "gradient:red-blue", std::string(format) + ":" + root.host(phonePath)},
                             &out),
                  0)
            << out;
    }
    // "WxH FORMAT" of a picture, by ImageMagick.
    std::string identify(const std::string& phonePath) {
        std::string out;
        // A picture that is missing or cannot be read gives an empty string, which matches none of
        // the expected sizes.
        if (runProgram({"/usr/bin/identify", "-format", "%wx%h %m", root.host(phonePath)}, &out) != 0) return "";
        return out;
    }
    // A wav file made by Python's wave module: frames of 16-bit mono silence.
    void wav(const std::string& phonePath, int frames) {
        root.write(phonePath, "");
        std::string out;
        ASSERT_EQ(runProgram({"/usr/bin/python3", "-c",
                              "import sys, wave\n"
                              "w = wave.open(sys.argv[1], 'wb')\n"
                              "w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)\n"
                              "w.writeframes(b'\\0\\0' * int(sys.argv[2]))\nw.close()\n",
                              root.host(phonePath), std::to_string(frames)},
                             &out),
                  0)
            << out;
    }
    // A file of a given size (sparse).
    void sized(const std::string& phonePath, off_t size) {
        // truncate needs an existing file. It extends the empty one with a hole, so an 8 MiB file
        // takes up hardly any disk space.
        root.write(phonePath, "");
        ASSERT_EQ(::truncate(root.host(phonePath).c_str(), size), 0);
    }
    // Replaces the scaling script by one that records its arguments, keeps the image
    // as it is and writes the given verdict (nullptr: none).
    void recordingScript(const char* verdict) {
        // The script writes one argument per line, so a name with blanks still shows as a single
        // argument. The first argument is the input and the fourth the output, both phone paths
        // that need $ZAPR_ROOT in front.
        std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ZAPR_ROOT/tmp/scale.args\"\n"
                             "cp \"$ZAPR_ROOT$1\" \"$ZAPR_ROOT$4\"\n";
        // The verdict becomes printf's format inside single quotes, so it must hold no quote,
        // percent sign or backslash. A newline may stand in it as it is.
        if (verdict) script += "printf '" + std::string(verdict) + "' > \"$ZAPR_ROOT/tmp/imageScale.out\"\n";
        root.write(kScript, script);
        ::chmod(root.host(kScript).c_str(), 0755);
    }
    bool install(const char* format, const char* type, const std::string& source, const std::string& target) {
        return createBinParser(format, type)->UpgradeFile(source, target);
    }
};

// The phone's scaling script runs from the phone root only with the host's device
// actions; the device build runs the real one, which a development machine lacks.
class ScaleTest : public MediaTest {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp also keeps the test body from running.
        if (devActionsAreReal()) GTEST_SKIP() << "device build";
    }
};

TEST_F(MediaTest, ImageTypeByExtension) {
    // The last extension counts, so bg.png.svg is refused. No extension at all is accepted, but a
    // dot with nothing after it is not. With an empty type the content does not matter: the word
    // "picture" is installed on the strength of its name.
    const std::pair<const char*, bool> names[] = {
        {"bg.JPG", true}, {"bg.png", true}, {"bg.Bmp", true}, {"bg", true},
        {"bg.jpeg", false}, {"bg.gif", false}, {"bg.png.svg", false}, {"bg.", false},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.first);
        std::string source = std::string("/tmp/") + n.first;
        root.write(source, "picture");
        // Messages of earlier rows are dropped, so logged() can only find what this row caused.
        sink.clear();
        EXPECT_EQ(install("image", "", source, "/config/wallpaper/"), n.second);
        EXPECT_EQ(root.exists(std::string("/config/wallpaper/") + n.first), n.second);
        if (!n.second) {
            EXPECT_TRUE(logged("Invalid Upgrade BIN File [" + source + "]!\n"));
        }
    }
}

// Real pictures through the phone's script: scaled to the model's screen, in their own
// format; a file name from the download is one argument only.
TEST_F(ScaleTest, WallpaperScaledToTheModel) {
    struct modelCase {
        int id;
        const char* file;
        const char* format;
        const char* size;
    };
    // The source is 1024x600, a ratio of about 1.71, while 400x240 is about 1.67 and 480x272 about
    // 1.76. The exact sizes therefore show that the picture is stretched to the screen and not
    // fitted inside it.
    const modelCase cases[] = {
        {kPine, "bg.png", "PNG", "400x240 PNG"},
        {kWalnut, "bg.jpg", "JPEG", "480x272 JPEG"},
        {kYew, "bg.bmp", "BMP", "480x272 BMP"},
        {kAlder, "bg", "PNG", "800x480 PNG"},
        {kAlder, "; rm -rf x $(touch y).png", "PNG", "800x480 PNG"},
    };
    for (const modelCase& c : cases) {
        SCOPED_TRACE(c.file);
        setDeviceId(c.id);
        std::string source = std::string("/tmp/") + c.file;
        picture(source, c.format, 1024, 600);
        EXPECT_TRUE(install("image", "wallpaper", source, "/config/wallpaper/"));
        EXPECT_EQ(identify(std::string("/config/wallpaper/") + c.file), c.size);
        EXPECT_FALSE(root.exists("/tmp/zpr_image_aTesw"));
        // A file named y in either place would mean that a shell had expanded the $(touch y) in
        // the last name.
        EXPECT_FALSE(root.exists("/tmp/y"));
        EXPECT_FALSE(root.exists("/y"));
        EXPECT_TRUE(logged(std::string("/phone/scripts/imageScale.sh /tmp/zpr_image_aTesw ")));
    }
    // The loop leaves the model at kAlder, whose wallpaper is 800x480. The contact photo still
    // comes out as a 126x126 square, though its source is 300x200.
    picture("/tmp/face.png", "PNG", 300, 200);
    EXPECT_TRUE(install("image", "contact_photo", "/tmp/face.png", "/config/data/photo/"));
    EXPECT_EQ(identify("/config/data/photo/face.png"), "126x126 PNG");
}

TEST_F(ScaleTest, ScriptArgumentsAndVerdict) {
    setDeviceId(kPine);
    struct verdictCase {
        const char* verdict;  // nullptr: no verdict file
        bool ok;
    };
    // Blanks and newlines around the verdict are ignored, but what remains must be exactly 1: "10"
    // fails although it begins with 1. An empty verdict and a missing file count as failure.
    const verdictCase cases[] = {{"1\n", true}, {"1", true}, {"  1 \n", true}, {"0\n", false}, {"", false},
                                 {"10", false}, {nullptr, false}};
    for (const verdictCase& c : cases) {
        SCOPED_TRACE(c.verdict ? c.verdict : "none");
        recordingScript(c.verdict);
        // A verdict of an earlier image does not speak for this one.
        root.write(kVerdict, "1\n");
        // The source is written anew in each round, because the script's output goes to this same
        // path.
        root.write("/tmp/w.png", "picture");
        // The file installed by an earlier round would otherwise satisfy the exists check.
        fsRemoveFile("/config/wallpaper/w.png");
        sink.clear();
        EXPECT_EQ(install("", "wallpaper", "/tmp/w.png", "/config/wallpaper/"), c.ok);
        EXPECT_EQ(root.exists("/config/wallpaper/w.png"), c.ok);
        // The script gets the picture under a fixed temporary name and writes its result to the
        // source path. 400 and 240 are the screen of kPine.
        EXPECT_EQ(root.read("/tmp/scale.args"), "/tmp/zpr_image_aTesw\n400\n240\n/tmp/w.png\n5242280\n");
        if (!c.ok) {
            EXPECT_TRUE(logged("Adjust image scale fail\n"));
        }
    }
}

TEST_F(ScaleTest, PictureSizeLimit) {
    recordingScript("1");
    // 5242880 is 5 * 1024 * 1024, and the limit itself is still accepted; one byte more is
    // refused.
    sized("/tmp/big.png", 5242880);
    EXPECT_TRUE(install("", "wallpaper", "/tmp/big.png", "/config/wallpaper/"));
    sized("/tmp/big.png", 5242881);
    // With the arguments of the first run gone, a missing file below proves that the script was
    // not started for the larger picture.
    fsRemoveFile("/tmp/scale.args");
    EXPECT_FALSE(install("", "wallpaper", "/tmp/big.png", "/config/wallpaper/x.png"));
    EXPECT_TRUE(logged("Picture too large\n"));
    EXPECT_FALSE(root.exists("/tmp/scale.args"));
    EXPECT_FALSE(root.exists("/config/wallpaper/x.png"));
}

// Files that only claim to be pictures: the real script refuses them, nothing is
// installed and no scaling input is left behind.
TEST_F(ScaleTest, NotAPicture) {
    struct badCase {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const badCase cases[] = {
        {"text", [&](const std::string& p) { root.write(p, "not a picture at all"); }},
        {"empty", [&](const std::string& p) { root.write(p, ""); }},
        {"vector drawing", [&](const std::string& p) { root.write(p, "push graphic-context\nviewbox 0 0 1 1\n"); }},
        {"cut short", [&](const std::string& p) {
             picture(p, "PNG", 64, 64);
             // 40 bytes hold the PNG signature (8) and the header chunk (25), and 7 bytes of what
             // follows. The type and the 64x64 size can still be read, but the picture is
             // incomplete.
             std::string whole = root.read(p);
             root.write(p, whole.substr(0, 40));
         }},
        {"huge dimensions", [&](const std::string& p) { picture(p, "PNG", 9000, 2); }},
    };
    for (const badCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.make("/tmp/bad.png");
        sink.clear();
        EXPECT_FALSE(install("", "wallpaper", "/tmp/bad.png", "/config/wallpaper/"));
        EXPECT_TRUE(logged("Adjust image scale fail\n"));
        EXPECT_FALSE(root.exists("/config/wallpaper/bad.png"));
        EXPECT_FALSE(root.exists("/tmp/zpr_image_aTesw"));
    }
}

TEST_F(MediaTest, RingtoneLimits) {
    struct ringCase {
        const char* name;
        int model;
        std::string file;
        off_t size;        // 0: a real wav file
        off_t existing;    // bytes already in the ringtone directory
        const char* log;   // nullptr: installed
    };
    // The extension must be all lower or all upper case. 8388608 is 8 * 1024 * 1024 and still
    // fits. For kJuniper the bytes already in the directory count too: 60 + 50 = 110 KiB is
    // refused, 40 + 50 = 90 KiB is installed.
    const ringCase cases[] = {
        {"real wav", kAlder, "ring.wav", 0, 0, nullptr},
        {"upper case", kAlder, "ring.WAV", 0, 0, nullptr},
        {"mixed case", kAlder, "ring.Wav", 0, 0, "Ringtone type isn't wav\n"},
        {"not wav", kAlder, "ring.mp3", 0, 0, "Ringtone type isn't wav\n"},
        {"no extension", kAlder, "ring", 0, 0, "Ringtone file type err\n"},
        {"bad header is only a name check", kAlder, "junk.wav", 1000, 0, nullptr},
        {"8 MiB", kAlder, "big.wav", 8388608, 0, nullptr},
        {"over 8 MiB", kAlder, "big.wav", 8388609, 0, "No space left!\n"},
        {"small model room", kJuniper, "ring.wav", 60 * 1024, 50 * 1024, "No space left!\n"},
        {"small model fits", kJuniper, "ring.wav", 40 * 1024, 50 * 1024, nullptr},
    };
    for (const ringCase& c : cases) {
        SCOPED_TRACE(c.name);
        setDeviceId(c.model);
        // Ringtones left by earlier rows would use up room and satisfy the exists check.
        sysClearDir("/config/ringtone");
        if (c.existing) sized("/config/ringtone/old.wav", c.existing);
        std::string source = "/tmp/" + c.file;
        if (c.size) {
            sized(source, c.size);
        } else {
            // Rows with size 0 get real wav content whatever their name, so ring.mp3 and ring.Wav
            // are refused for the name alone. 4000 frames at 8000 per second last half a second.
            wav(source, 4000);
        }
        sink.clear();
        EXPECT_EQ(install("", "ringtone", source, "/config/ringtone/"), c.log == nullptr);
        EXPECT_EQ(root.exists("/config/ringtone/" + c.file), c.log == nullptr);
        if (c.log) {
            EXPECT_TRUE(logged(c.log));
        } else {
            EXPECT_EQ(root.read("/config/ringtone/" + c.file), root.read(source));
        }
    }
}

TEST_F(MediaTest, LogoIsRefused) {
    root.write("/tmp/logo.dob", "logo");
    EXPECT_FALSE(install("", "logo", "/tmp/logo.dob", "/config/logo/"));
    EXPECT_TRUE(logged("Device upgrade LOGO file not support\n"));
    EXPECT_TRUE(logged("Invalid Upgrade BIN File [/tmp/logo.dob]!\n"));
    // The refusal comes before anything is created, so even the target directory must be missing.
    EXPECT_FALSE(root.exists("/config/logo"));
}

}  // namespace
