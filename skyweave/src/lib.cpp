// The module registry lives here once it is built; the library exists so that the
// application already links against it and its layer boundary is fixed.
namespace selka::skyweave {
int registry_format_version() {
    return 1;
}
} // namespace selka::skyweave
