// Linked into every program of a sanitizer or fuzz build. The leak checker reports memory
// that the system's libraries keep for the life of the process on purpose (GLib's slices and
// caches, fontconfig's configuration, PulseAudio's client state); those reports are not ours
// to act on and would hide the ones that are. A leak is still reported unless its stack
// passes through one of them.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libglib-2.0.so\n"
           "leak:libfontconfig.so\n"
           "leak:libpulse.so\n";
}
