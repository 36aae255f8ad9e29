// The one test that tells a failure worth trying again (or worth handing to
// the next model) from one that would only repeat. The retry decorators retry
// and the fallback decorators fail over on exactly the failures it accepts;
// nothing else in the component classifies errors.
#pragma once

namespace tarnwick::core {
class Error;
}

namespace tarnwick::resilience {

// True for a rate-limited reply and a timeout, whatever they carry, and for a
// provider failure whose text (compared without regard to ASCII case) shows a
// server-side status "500 ", "502 ", "503 " or "504 " or a broken transport:
// "connection reset", "connection closed", "connect error", "send: ". Every
// other failure is terminal. Safe on any thread; never fails.
bool is_transient(const core::Error& error) noexcept;

}  // namespace tarnwick::resilience
