// Under the thread sanitizer: the updater's HTTP runs through libsoup and GIO, whose TLS
// handshakes and name look-ups run on GLib's worker threads. GLib hands work between threads
// with locks of its own on futexes, which the sanitizer does not see, so it takes those hand-overs
// for races inside the libraries. Our own code stays checked.

extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
    return "race:libgnutls.so.30\n"
           "race:libgiognutls.so\n"
           "race:libglib-2.0.so.0\n"
           "race:libgio-2.0.so.0\n"
           "race:libsoup-3.0.so.0\n";
}
