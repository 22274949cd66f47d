// SPDX-License-Identifier: GPL-2.0-only
// Generates the five pictures the server loads (assets/icon/*.bmp): 24-bit
// BMP, data offset 54, positive height and the first stored row shown at the
// top, as the server reads them. Shapes are drawn as signed distance fields
// with 4 x 4 supersampling, text with a small built-in 5 x 7 pixel font.
//
// Usage: icongen OUTPUT_DIR
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

struct rgb {
    double r, g, b;
};

constexpr rgb hex(uint32_t v) { return {double(v >> 16 & 0xFF), double(v >> 8 & 0xFF), double(v & 0xFF)}; }

rgb mix(rgb a, rgb b, double t)
{
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

struct image {
    int width, height;
    std::vector<rgb> px;
    image(int w, int h) : width(w), height(h), px(size_t(w) * h) {}
    rgb &at(int x, int y) { return px[size_t(y) * width + x]; }
};

// ---- Shapes: negative distance inside, in pixel units of the target. ----

struct vec {
    double x, y;
};
using shape = std::function<double(vec)>;

double length(vec v) { return std::hypot(v.x, v.y); }

shape circle(vec c, double r)
{
    return [=](vec p) { return length({p.x - c.x, p.y - c.y}) - r; };
}

// A box of half-size (hw, hh) with corner radius r, centred at c and turned by angle a.
shape rounded_box(vec c, double hw, double hh, double r, double a = 0)
{
    const double ca = std::cos(a), sa = std::sin(a);
    return [=](vec p) {
        const double dx = p.x - c.x, dy = p.y - c.y;
        const double qx = std::abs(dx * ca + dy * sa) - hw + r;
        const double qy = std::abs(-dx * sa + dy * ca) - hh + r;
        return length({std::max(qx, 0.0), std::max(qy, 0.0)}) + std::min(std::max(qx, qy), 0.0) - r;
    };
}

// A stroke of width w along the segment a-b, with round ends.
shape capsule(vec a, vec b, double w)
{
    return [=](vec p) {
        const double bx = b.x - a.x, by = b.y - a.y;
        const double t = std::clamp(((p.x - a.x) * bx + (p.y - a.y) * by) / (bx * bx + by * by), 0.0, 1.0);
        return length({p.x - a.x - bx * t, p.y - a.y - by * t}) - w / 2;
    };
}

// A stroke of width w along the arc of radius r round c, within `half` radians
// either side of straight up, with round ends.
shape arc(vec c, double r, double half, double w)
{
    return [=](vec p) {
        const double dx = p.x - c.x, dy = p.y - c.y;
        if (std::abs(std::atan2(dx, -dy)) <= half)
            return std::abs(length({dx, dy}) - r) - w / 2;
        const double ex = r * std::sin(half), ey = -r * std::cos(half);
        return length({std::abs(dx) - ex, dy - ey}) - w / 2;
    };
}

shape unite(std::vector<shape> parts)
{
    return [=](vec p) {
        double d = 1e9;
        for (const shape &s : parts)
            d = std::min(d, s(p));
        return d;
    };
}

void paint(image &img, const shape &s, rgb colour, double opacity = 1.0)
{
    constexpr int n = 4;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            int inside = 0;
            for (int sy = 0; sy < n; ++sy)
                for (int sx = 0; sx < n; ++sx)
                    inside += s({x + (sx + 0.5) / n, y + (sy + 0.5) / n}) < 0;
            if (inside)
                img.at(x, y) = mix(img.at(x, y), colour, opacity * inside / (n * n));
        }
}

// The classic handset: a shallow arc for the handle and a cup at each end,
// `scale` pixels a unit, centred near c, earpiece at the top left.
shape handset(vec c, double scale)
{
    const vec centre{0, 1.1 * scale};
    const double r = 1.5 * scale, half = 0.72;
    std::vector<shape> parts{arc(centre, r, half, 0.34 * scale)};
    for (int side : {-1, 1}) {
        const double t = side * half;
        const vec end{centre.x + r * std::sin(t), centre.y - r * std::cos(t)};
        const vec inward{-std::sin(t), std::cos(t)};
        parts.push_back(rounded_box({end.x + inward.x * 0.28 * scale, end.y + inward.y * 0.28 * scale},
                                    0.4 * scale, 0.42 * scale, 0.16 * scale, t));
    }
    const shape upright = unite(parts);
    const double turn = -2.36, ca = std::cos(turn), sa = std::sin(turn);
    return [=](vec p) {
        const double dx = p.x - c.x, dy = p.y - c.y;
        return upright({dx * ca + dy * sa, -dx * sa + dy * ca});
    };
}

// ---- Text: a 5 x 7 pixel font with the letters the pictures use. ----

struct glyph {
    char ch;
    std::array<std::string_view, 7> rows;
};

constexpr glyph font[] = {
    {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'e', {".....", ".....", ".###.", "#...#", "#####", "#....", ".###."}},
    {'s', {".....", ".....", ".####", "#....", ".###.", "....#", "####."}},
    {'k', {"#....", "#....", "#..#.", "#.#..", "##...", "#.#..", "#..#."}},
    {'h', {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#"}},
    {'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."}},
    {'n', {".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#"}},
    {'u', {".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#"}},
    {'i', {"..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###."}},
    {'v', {".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'r', {".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."}},
    {' ', {".....", ".....", ".....", ".....", ".....", ".....", "....."}},
};

const glyph &glyph_of(char ch)
{
    for (const glyph &g : font)
        if (g.ch == ch)
            return g;
    std::fprintf(stderr, "icongen: no glyph for '%c'\n", ch);
    std::exit(1);
}

// Text centred on column cx with its top at row y, each font pixel `scale` pixels.
void text(image &img, std::string_view s, double cx, int y, int scale, rgb colour)
{
    const int advance = 6 * scale;
    const int x0 = int(std::lround(cx - (advance * int(s.size()) - scale) / 2.0));
    for (size_t i = 0; i < s.size(); ++i) {
        const glyph &g = glyph_of(s[i]);
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col) {
                if (g.rows[row][col] != '#')
                    continue;
                for (int dy = 0; dy < scale; ++dy)
                    for (int dx = 0; dx < scale; ++dx)
                        img.at(x0 + int(i) * advance + col * scale + dx, y + row * scale + dy) = colour;
            }
    }
}

void vertical_gradient(image &img, rgb top, rgb bottom)
{
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            img.at(x, y) = mix(top, bottom, img.height > 1 ? double(y) / (img.height - 1) : 0);
}

// ---- The pictures. ----

constexpr rgb title_top = hex(0xE4ECF3), title_bottom = hex(0xC3D3E2), title_rule = hex(0x8499AE);
constexpr rgb ink = hex(0x24313F);

image title_bar()
{
    image img(160, 18);
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 160; ++x)
            img.at(x, y) = mix(title_top, title_bottom, y / 16.0);
    for (int x = 0; x < 160; ++x)
        img.at(x, 17) = title_rule;
    return img;
}

// An icon of the title bar: drawn on the bar's own rows 0-15, so it sits on it seamlessly.
image title_icon()
{
    const image bar = title_bar();
    image img(16, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            img.at(x, y) = bar.px[size_t(y) * bar.width];
    return img;
}

image mute_icon()
{
    image img = title_icon();
    const shape body = rounded_box({2.5, 8}, 1.5, 2, 0.3);
    // Only the sign matters for painting, so the cone need not be a true distance.
    const shape cone = [](vec p) { return std::max({4 - p.x, p.x - 8, std::abs(p.y - 8) - (p.x - 2)}); };
    paint(img, unite({body, cone}), ink);
    paint(img, unite({capsule({10.5, 5.8}, {14.5, 10.2}, 1.9), capsule({10.5, 10.2}, {14.5, 5.8}, 1.9)}),
          hex(0xC62828));
    return img;
}

image call_icon()
{
    image img = title_icon();
    paint(img, handset({7.5, 8.5}, 4.8), hex(0x1E6B34));
    paint(img, circle({12.8, 3.2}, 2.4), hex(0xE65100));
    return img;
}

image wallpaper()
{
    image img(160, 128);
    vertical_gradient(img, hex(0xF6F9FC), hex(0xE1EAF2));
    // Two slow waves low on the screen, barely darker than the sky above them.
    for (auto [base, amp, phase, colour] :
         {std::tuple{96.0, 5.0, 0.0, hex(0xD8E4EE)}, std::tuple{110.0, 4.0, 2.1, hex(0xCDDCE9)}}) {
        paint(
            img, [=](vec p) { return base + amp * std::sin(p.x / 26.0 + phase) - p.y; }, colour);
    }
    return img;
}

image startup()
{
    image img(160, 128);
    vertical_gradient(img, hex(0xF4F8FC), hex(0xC9DBEB));
    // The middle rows stay plain: pages drawn before the wallpaper arrives
    // (the factory reset's, for one) put their black text there.
    paint(img, circle({80, 31}, 16), hex(0xFFFFFF), 0.6);
    paint(img, circle({80, 31}, 13.5), hex(0x1F5E99));
    paint(img, handset({79.2, 31.8}, 8), hex(0xFFFFFF));
    text(img, "Desk Phone", 80, 79, 2, hex(0x17324D));
    paint(img, capsule({60, 98}, {100, 98}, 1.2), hex(0x6F8EAB));
    text(img, "uisvr", 80, 102, 1, hex(0x4A6A88));
    return img;
}

// ---- BMP output. ----

void put32(std::vector<uint8_t> &out, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        out[at + k] = uint8_t(v >> (8 * k));
}

bool write_bmp(const image &img, const std::string &path)
{
    const size_t row = size_t(img.width) * 3;
    const size_t data = row * img.height;
    if (row % 4) {
        std::fprintf(stderr, "icongen: %s: rows would need filler bytes\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> out(54 + data);
    out[0] = 'B';
    out[1] = 'M';
    put32(out, 2, uint32_t(out.size()));
    put32(out, 10, 54);
    put32(out, 14, 40);
    put32(out, 18, img.width);
    put32(out, 22, img.height);
    out[26] = 1;   // planes
    out[28] = 24;  // bits per pixel
    put32(out, 34, uint32_t(data));
    put32(out, 38, 2835);  // 72 dpi
    put32(out, 42, 2835);
    size_t at = 54;
    for (const rgb &p : img.px) {
        for (double c : {p.b, p.g, p.r})
            out[at++] = uint8_t(std::clamp(std::lround(c), 0L, 255L));
    }
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: icongen OUTPUT_DIR\n");
        return 2;
    }
    const std::pair<const char *, image (*)()> pictures[] = {
        {"startup.bmp", startup}, {"wallpaper.bmp", wallpaper}, {"title.bmp", title_bar},
        {"mute.bmp", mute_icon},  {"call.bmp", call_icon},
    };
    for (const auto &[name, make] : pictures)
        if (!write_bmp(make(), std::string(argv[1]) + "/" + name))
            return 1;
    return 0;
}
