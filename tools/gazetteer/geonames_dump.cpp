// geonames-dump
//
// Writes every place of Debian's GeoNames library (libgeonames0) to standard output,
// one line each, read through the library's own C API:
//
//   name TAB first-level region TAB country name TAB country code TAB latitude TAB
//   longitude TAB population
//
// The first line is the number of places. Coordinates carry 17 significant digits, so
// the reader gets the library's doubles back exactly. A text holding a tab, a line
// break or another control character would break the line format, so it stops the
// dump (exit 1) instead of being passed on. The place data generator
// (tools/gazetteer/make_gazetteer.js) runs this and makes the page's files from it.
#include <cstdio>
#include <string>
#include <string_view>

#include <geonames/geonames.h>

namespace {

bool is_line_safe(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

std::string_view text_or_empty(const gchar* text) {
    return text == nullptr ? std::string_view{} : std::string_view{text};
}

int run() {
    const gint count = geonames_get_n_cities();
    if (count < 0) {
        std::fputs("geonames-dump: the library reports no places\n", stderr);
        return 1;
    }
    std::printf("%d\n", count);
    for (gint i = 0; i < count; ++i) {
        GeonamesCity* city = geonames_get_city(i);
        if (city == nullptr) {
            std::fprintf(stderr, "geonames-dump: place %d is missing\n", i);
            return 1;
        }
        const std::string_view texts[] = {
            text_or_empty(geonames_city_get_name(city)),
            text_or_empty(geonames_city_get_state(city)),
            text_or_empty(geonames_city_get_country(city)),
            text_or_empty(geonames_city_get_country_code(city)),
        };
        for (std::string_view text : texts) {
            if (!is_line_safe(text)) {
                std::fprintf(stderr, "geonames-dump: place %d has a control character in a name\n", i);
                geonames_city_free(city);
                return 1;
            }
        }
        std::printf("%.*s\t%.*s\t%.*s\t%.*s\t%.17g\t%.17g\t%u\n", static_cast<int>(texts[0].size()),
                    texts[0].data(), static_cast<int>(texts[1].size()), texts[1].data(),
                    static_cast<int>(texts[2].size()), texts[2].data(), static_cast<int>(texts[3].size()),
                    texts[3].data(), geonames_city_get_latitude(city), geonames_city_get_longitude(city),
                    geonames_city_get_population(city));
        geonames_city_free(city);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fputs("geonames-dump: cannot write the places\n", stderr);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char**) {
    if (argc != 1) {
        std::fputs("usage: geonames-dump\n", stderr);
        return 2;
    }
    return run();
}
