// Where a virtual operation sits in its class's vtable, read from the representation of a
// pointer to it, which the Itanium C++ ABI (used by GCC and Clang on Linux) defines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#if !defined(__GXX_ABI_VERSION)
#error "virtual_slot.h reads member function pointers as the Itanium C++ ABI lays them out"
#endif

namespace qrx_abi {

/// A pointer to member function: a code address or vtable offset, and a this-adjustment.
struct MemberFunctionPointerBits {
  std::uintptr_t ptr;
  std::ptrdiff_t adj;
};

/// A virtual operation's entry: the index in the vtable and the this-adjustment in bytes.
struct VirtualSlot {
  std::size_t index;
  std::ptrdiff_t this_adjustment;
};

/// Where the "virtual" flag of a pointer to member function lives. On 32-bit ARM and
/// AArch64 code addresses may be odd (Thumb), so the flag is the low bit of adj
/// (adj = 2 * this-adjustment + 1) and ptr is the vtable offset in bytes. Elsewhere
/// ptr = 1 + the vtable offset in bytes and adj is the this-adjustment.
#if defined(__arm__) || defined(__aarch64__)
inline constexpr bool kVirtualFlagInAdjustment = true;
#else
inline constexpr bool kVirtualFlagInAdjustment = false;
#endif

/// The slot of a virtual member function; empty for a non-virtual one.
template <typename MemberFunction>
std::optional<VirtualSlot> SlotOf(MemberFunction member) {
  static_assert(std::is_member_function_pointer_v<MemberFunction>);
  static_assert(sizeof(MemberFunction) == sizeof(MemberFunctionPointerBits),
                "a pointer to member function is a pointer and an adjustment");
  MemberFunctionPointerBits bits{};
  std::memcpy(&bits, &member, sizeof bits);
  std::uintptr_t offset = 0;
  std::ptrdiff_t adjustment = 0;
  if constexpr (kVirtualFlagInAdjustment) {
    if ((bits.adj & 1) == 0) return std::nullopt;
    offset = bits.ptr;
    adjustment = (bits.adj - 1) / 2;
  } else {
    if ((bits.ptr & 1) == 0) return std::nullopt;
    offset = bits.ptr - 1;
    adjustment = bits.adj;
  }
  constexpr std::size_t kEntrySize = sizeof(void (*)());
  if (offset % kEntrySize != 0) return std::nullopt;
  return VirtualSlot{offset / kEntrySize, adjustment};
}

}  // namespace qrx_abi
