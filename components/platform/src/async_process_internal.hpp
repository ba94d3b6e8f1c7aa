#pragma once
// Switches for tests of the fallback paths.
namespace platform::async::detail {
// Off: reaping polls as it does where the kernel has no pidfds.
void use_pidfd(bool on);
}  // namespace platform::async::detail
