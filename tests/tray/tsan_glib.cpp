// Thread-sanitizer builds: GLib, GIO and fontconfig are not instrumented, and
// GLib's locks (futex-based) are invisible to the sanitizer, so hand-offs
// inside them (the D-Bus worker thread frees what the caller allocated; the
// toolkit's font thread reads the font cache) look like races. Races in our
// own code are still reported.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libfontconfig.so\n";
}
