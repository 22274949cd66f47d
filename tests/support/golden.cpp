// SPDX-License-Identifier: GPL-2.0-only
// Golden frames: reviewed PNG pictures that frames are compared with, pixel
// for pixel.
#include <cstdlib>
#include <filesystem>

#include "emu/frame_png.h"
#include "support/harness.h"

namespace test {

::testing::AssertionResult frame_matches_golden(const emu::Frame &frame, const std::string &name)
{
    namespace fs = std::filesystem;
    fs::path golden = fs::path(UISVR_GOLDEN_DIR) / (name + ".png");
    fs::path actual = fs::path(UISVR_GOLDEN_DIR) / (name + "_actual.png");

    const char *update = std::getenv("UISVR_UPDATE_GOLDEN");
    // Only the exact value 1 switches to updating. This comes before the golden picture is read,
    // so an existing one is overwritten without a comparison and the check passes.
    if (update && std::string(update) == "1") {
        fs::create_directories(golden.parent_path());
        if (!emu::write_frame_png(frame, golden))
            return ::testing::AssertionFailure() << "cannot write " << golden;
        return ::testing::AssertionSuccess() << "wrote " << golden;
    }

    emu::Frame expected{};
    // A golden picture that cannot be read fails the check instead of being created, so a new one
    // is accepted only through an update run.
    if (!emu::read_frame_png(golden, expected)) {
        emu::write_frame_png(frame, actual);
        return ::testing::AssertionFailure()
               << "no golden picture " << golden << " (the frame is in " << actual
               << "; review it and run with UISVR_UPDATE_GOLDEN=1 to make it the golden one)";
    }
    int differing = 0, first = -1;
    // Steps one pixel of three bytes at a time, so a pixel counts once however many of its bytes
    // differ. The index kept is that of the pixel: byte 1446 gives 482, reported as x 2, y 3 in
    // rows of 160.
    for (int i = 0; i < emu::kFrameBytes; i += 3) {
        if (frame[i] != expected[i] || frame[i + 1] != expected[i + 1] || frame[i + 2] != expected[i + 2]) {
            if (first < 0)
                first = i / 3;
            ++differing;
        }
    }
    if (differing == 0) {
        std::error_code ignored;
        // A match clears away the picture left by an earlier failure. With the error code passed,
        // a file that does not exist raises no exception.
        fs::remove(actual, ignored);
        return ::testing::AssertionSuccess();
    }
    emu::write_frame_png(frame, actual);
    return ::testing::AssertionFailure()
           << differing << " pixels differ from " << golden << ", the first at x " << first % 160 << ", y "
           << first / 160 << " (top row 0); the frame is in " << actual;
}

}  // namespace test
