// Stands in, in the Wine prefix of the test run, for the system library bcryptprimitives.dll that
// Windows 10 and later have and Wine 8 has not. The Go runtime of the real core loads it from the
// system folder at its very start for ProcessPrng, its only source of random bytes, and ends at
// once without it ("bcryptprimitives.dll not found"). The same bytes come here from the system's
// preferred generator of bcrypt.dll, which Wine has. The real-core tests put this library in the
// prefix's system folder only while they run, and only when Wine has none of its own.

#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

namespace {

// BCryptGenRandom takes a 32-bit length; ProcessPrng a length of any size.
constexpr SIZE_T largest_request = 0x10000000;

} // namespace

extern "C" __declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T length) {
    while (length > 0) {
        SIZE_T part = length < largest_request ? length : largest_request;
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, data, static_cast<ULONG>(part),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return FALSE;
        }
        data += part;
        length -= part;
    }
    return TRUE;
}
