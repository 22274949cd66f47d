// SPDX-License-Identifier: GPL-2.0-only
// Picture files through load_image_to_window() into each fixed window. The
// input is written as a file under the root's usr/etc/icon/ and loaded into
// root, title_window, mute_window, vol_window and pending_window in turn.
//
// Input: the whole file. The seeds are the five pictures of assets/icon
// (scripts/fuzz.sh adds that folder to the corpus) and the small malformed
// headers of fuzz/corpus/fuzz_bmp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "display/bmp.h"
#include "display/vk_window.h"
#include "display/window.h"
#include "harness.h"
#include "platform/device.h"

namespace {

constexpr char kPicture[] = ICON_DIR "fuzz.bmp";

void write_picture(const uint8_t *data, size_t size)
{
    const std::string path = dev_resolve(kPicture);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        perror(path.c_str());
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::start_display();
    write_picture(data, size);
    for (window *win : {root, title_window, mute_window, vol_window, pending_window}) {
        load_image_to_window(kPicture, win);
        if (win->data || win->data_size != 0) {
            fprintf(stderr, "window %s kept the picture data after loading\n", win->name);
            abort();
        }
    }
    return 0;
}
