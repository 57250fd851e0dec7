// Leaks the sanitizer build must not report: process-lifetime caches of third-party libraries.
extern "C" const char* __lsan_default_suppressions() {
  // fontconfig keeps its font cache until exit (reached through poppler and libvips' text); the
  // HEVC encoder that writes HEIC fixtures keeps encoder state.
  return "leak:libfontconfig.so\n"
         "leak:libx265.so\n";
}
