// Draws the application icon: a rounded square in an indigo-to-teal gradient holding a white
// cloud with an upward arrow. One drawing serves every size: dist/icon.png (128 px) and the raw
// 32 x 32 RGBA default window icon compiled into the program. Also draws the 128 x 128 tray icon:
// a black cloud outline with two short strokes on a transparent ground, every pixel either fully
// transparent or opaque black, so that a desktop may recolour it.
//
// usage: pelmora_make_icon --png FILE SIZE        writes a PNG (used to refresh dist/icon.png)
//        pelmora_make_icon --pixels-cpp FILE      writes the 32 x 32 window icon as C++
//        pelmora_make_icon --tray-pixels-cpp FILE writes the tray icon as C++

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace {

struct Colour {
  double r, g, b, a;
};

double rounded_box(double x, double y, double cx, double cy, double hw, double hh, double radius) {
  double qx = std::abs(x - cx) - hw + radius;
  double qy = std::abs(y - cy) - hh + radius;
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

double circle(double x, double y, double cx, double cy, double r) {
  return std::hypot(x - cx, y - cy) - r;
}

bool in_cloud(double x, double y) {
  return circle(x, y, 0.37, 0.555, 0.15) < 0 || circle(x, y, 0.54, 0.46, 0.19) < 0 ||
         circle(x, y, 0.69, 0.58, 0.13) < 0 || rounded_box(x, y, 0.52, 0.63, 0.30, 0.08, 0.08) < 0;
}

bool in_arrow(double x, double y) {
  bool stem = std::abs(x - 0.53) < 0.035 && y > 0.49 && y < 0.68;
  // Head: apex at (0.53, 0.36), base at y 0.52, half width 0.11 there.
  double t = (y - 0.36) / 0.16;
  bool head = t >= 0 && t <= 1 && std::abs(x - 0.53) < 0.11 * t;
  return stem || head;
}

// The colour at one point of the unit square; alpha 0 outside the icon.
Colour sample(double x, double y) {
  if (rounded_box(x, y, 0.5, 0.5, 0.47, 0.47, 0.21) > 0) return {0, 0, 0, 0};
  double t = std::clamp((x + y) / 2.0, 0.0, 1.0);
  Colour ground{0.31 + (0.12 - 0.31) * t, 0.42 + (0.71 - 0.42) * t, 0.93 + (0.66 - 0.93) * t, 1};
  if (in_cloud(x, y) && !in_arrow(x, y)) return {1, 1, 1, 1};
  return ground;
}

// Straight (not premultiplied) RGBA, 8x8 samples a pixel for smooth edges.
std::vector<std::uint8_t> render(int size) {
  constexpr int n = 8;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < n; ++sy) {
        for (int sx = 0; sx < n; ++sx) {
          Colour c = sample((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      auto* p = &out[(static_cast<std::size_t>(py) * size + px) * 4];
      auto byte = [](double v) {
        return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
      };
      p[0] = a > 0 ? byte(r / a) : 0;
      p[1] = a > 0 ? byte(g / a) : 0;
      p[2] = a > 0 ? byte(b / a) : 0;
      p[3] = byte(a / (n * n));
    }
  }
  return out;
}

// The tray cloud in pixels: three bumps on a rounded base, about 110 by 70.
double tray_cloud(double x, double y) {
  return std::min({circle(x, y, 40, 70, 21), circle(x, y, 65, 55, 27), circle(x, y, 91, 67, 19),
                   rounded_box(x, y, 64, 81, 55, 18, 18)});
}

bool tray_ink(double x, double y) {
  constexpr double stroke = 7;
  const double d = tray_cloud(x, y);
  if (d <= 0 && d > -stroke) return true;
  // Two short strokes inside, near the right side.
  const bool upper = x >= 76 && x < 100 && y >= 67 && y < 73;
  const bool lower = x >= 84 && x < 100 && y >= 79 && y < 85;
  return upper || lower;
}

// One sample at each pixel's centre: no edge smoothing, so no pixel is half transparent.
std::vector<std::uint8_t> render_tray() {
  constexpr int size = 128;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4, 0);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      if (tray_ink(px + 0.5, py + 0.5))
        out[(static_cast<std::size_t>(py) * size + px) * 4 + 3] = 255;
    }
  }
  return out;
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void chunk(std::string& out, std::string_view type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

std::string png(const std::vector<std::uint8_t>& rgba, int size) {
  std::string raw;
  for (int y = 0; y < size; ++y) {
    raw += '\0';  // filter: none
    raw.append(reinterpret_cast<const char*>(&rgba[static_cast<std::size_t>(y) * size * 4]),
               static_cast<std::size_t>(size) * 4);
  }
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
  packed.resize(packed_size);

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32(header, static_cast<std::uint32_t>(size));
  put32(header, static_cast<std::uint32_t>(size));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, not interlaced
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

// Where generated pixels go: the header that declares the accessor, its namespace and name.
struct PixelsTarget {
  std::string_view header;
  std::string_view name_space;
  std::string_view accessor;
};

std::string pixels_cpp(const std::vector<std::uint8_t>& rgba, const PixelsTarget& target) {
  const std::string count = std::to_string(rgba.size());
  std::ostringstream out;
  out << "// Generated by pelmora_make_icon. Do not edit.\n\n"
      << "#include \"" << target.header << "\"\n\n"
      << "namespace " << target.name_space << " {\nnamespace {\n\n"
      << "constexpr std::uint8_t pixels[" << count << "] = {";
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    out << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(rgba[i]) << ',';
  }
  out << "\n};\n\n}  // namespace\n\n"
      << "std::span<const std::uint8_t, " << count << "> " << target.accessor
      << "() { return pixels; }\n\n"
      << "}  // namespace " << target.name_space << "\n";
  return out.str();
}

bool write(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--png" && argc == 4) {
    int size = std::atoi(argv[3]);
    if (size < 16 || size > 1024) return std::fprintf(stderr, "size out of range\n"), 1;
    return write(argv[2], png(render(size), size)) ? 0 : 1;
  }
  if (mode == "--pixels-cpp" && argc == 3) {
    const PixelsTarget target{"config/context.h", "pelmora_desktop::app_context",
                              "default_window_icon_pixels"};
    return write(argv[2], pixels_cpp(render(32), target)) ? 0 : 1;
  }
  if (mode == "--tray-pixels-cpp" && argc == 3) {
    const PixelsTarget target{"src/tray.h", "pelmora_desktop", "tray_icon_image"};
    return write(argv[2], pixels_cpp(render_tray(), target)) ? 0 : 1;
  }
  std::fprintf(stderr,
               "usage: pelmora_make_icon --png FILE SIZE | --pixels-cpp FILE | "
               "--tray-pixels-cpp FILE\n");
  return 2;
}
