#pragma once
// Include before any WebRTC header. Under C++23 libstdc++'s unique_ptr is constexpr, and
// clang instantiates its deleter where WebRTC's audio_processing.h moves a unique_ptr of a
// type it has only declared so far (it completes the type further down), which clang
// refuses. For clang these two deleters are declared here and defined in rtc_peer.cpp once
// the types are complete; they delete exactly as the standard one does. g++ needs nothing.
#if defined(__clang__)
#include <memory>
#include <type_traits>

namespace webrtc {
class CustomProcessing;
class CustomAudioAnalyzer;
}  // namespace webrtc

#define VENLOX_LATE_DELETER(T)                                \
  template <>                                                 \
  struct std::default_delete<T> {                             \
    constexpr default_delete() noexcept = default;            \
    template <class U>                                        \
      requires std::is_convertible_v<U*, T*>                  \
    default_delete(const std::default_delete<U>&) noexcept {} \
    void operator()(T* p) const;                              \
  };
VENLOX_LATE_DELETER(webrtc::CustomProcessing)
VENLOX_LATE_DELETER(webrtc::CustomAudioAnalyzer)
#undef VENLOX_LATE_DELETER
#endif
