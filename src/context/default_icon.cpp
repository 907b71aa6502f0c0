#include <cmath>

#include "context/app_context.hpp"

namespace selka {
namespace {

// The insignia is drawn in a 100 x 100 box: four 24 x 24 squares with corners rounded
// by 3, each turned 45 degrees about its own centre.
constexpr double kBoxSide = 100.0;
constexpr double kHalfSide = 12.0;
constexpr double kCornerRadius = 3.0;
// Each pixel is the average of 4 x 4 samples, so the edges are smooth at 32 pixels.
constexpr int kSamplesPerAxis = 4;

struct Diamond {
    double cx;
    double cy;
    Rgba colour;
};

constexpr Rgba kNavy{7, 17, 31, 255};
constexpr std::array<Diamond, 4> kDiamonds{{
    {50.0, 31.0, {255, 255, 255, 255}}, // top: white
    {31.0, 50.0, {0, 166, 166, 255}},   // left: teal
    {69.0, 50.0, {255, 118, 0, 255}},   // right: orange
    {50.0, 69.0, {245, 12, 3, 255}},    // bottom: red
}};

// Whether the point lies inside the diamond: turned back by 45 degrees, a rounded square.
bool covers(const Diamond& diamond, double x, double y) {
    const double inverse_root2 = 1.0 / std::sqrt(2.0);
    double dx = x - diamond.cx;
    double dy = y - diamond.cy;
    double u = std::fabs((dx + dy) * inverse_root2);
    double v = std::fabs((dy - dx) * inverse_root2);
    double qu = u - (kHalfSide - kCornerRadius);
    double qv = v - (kHalfSide - kCornerRadius);
    if (qu <= 0.0 || qv <= 0.0) return qu <= kCornerRadius && qv <= kCornerRadius;
    return qu * qu + qv * qv <= kCornerRadius * kCornerRadius;
}

std::uint8_t blend(std::uint8_t under, std::uint8_t over, double coverage) {
    return static_cast<std::uint8_t>(std::lround(under + (over - under) * coverage));
}

} // namespace

Icon draw_default_icon() {
    Icon icon;
    const double scale = kBoxSide / kIconSide;
    const int samples = kSamplesPerAxis * kSamplesPerAxis;
    for (std::uint32_t row = 0; row < kIconSide; ++row) {
        for (std::uint32_t column = 0; column < kIconSide; ++column) {
            Rgba pixel = kNavy;
            // The diamonds do not overlap, so each one blends over the background alone.
            for (const Diamond& diamond : kDiamonds) {
                int inside = 0;
                for (int sy = 0; sy < kSamplesPerAxis; ++sy)
                    for (int sx = 0; sx < kSamplesPerAxis; ++sx) {
                        double x = (column + (sx + 0.5) / kSamplesPerAxis) * scale;
                        double y = (row + (sy + 0.5) / kSamplesPerAxis) * scale;
                        inside += covers(diamond, x, y) ? 1 : 0;
                    }
                if (inside == 0) continue;
                double coverage = static_cast<double>(inside) / samples;
                pixel = {blend(pixel.r, diamond.colour.r, coverage),
                         blend(pixel.g, diamond.colour.g, coverage),
                         blend(pixel.b, diamond.colour.b, coverage), 255};
            }
            std::size_t at = (std::size_t{row} * kIconSide + column) * 4;
            icon.rgba[at] = pixel.r;
            icon.rgba[at + 1] = pixel.g;
            icon.rgba[at + 2] = pixel.b;
            icon.rgba[at + 3] = pixel.a;
        }
    }
    return icon;
}

} // namespace selka
