// Request descriptions: what a request carries, so that a caller can fill it
// from its own arguments without spelling out each request.
//
// A request is a struct of its arguments with
//   packet() const                         -> the packet to send
//   using record = ...;                    the records of its answer
//   template <class Sink> walk_end parse(bytes_view body, Sink& sink) const;
// and a description next to it:
//
//   template <> struct request_description<xdxr_request> {
//     static constexpr std::array params{PELQO_PARAM(xdxr_request, market, u8),
//                                        PELQO_PARAM(xdxr_request, code, text)};
//   };
//
// The parameters are named after the members, in call order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelqo::protocol {

enum class param_kind : std::uint8_t {
  u8,                // std::uint8_t
  u16,               // std::uint16_t
  u32,               // std::uint32_t
  text,              // std::string_view, UTF-8, valid for the call
  market_code_list,  // std::vector<market_code>
};

// One security: its market and its code.
using market_code = std::pair<std::uint8_t, std::string>;

template <param_kind K> struct param_native_of;
template <> struct param_native_of<param_kind::u8> { using type = std::uint8_t; };
template <> struct param_native_of<param_kind::u16> { using type = std::uint16_t; };
template <> struct param_native_of<param_kind::u32> { using type = std::uint32_t; };
template <> struct param_native_of<param_kind::text> { using type = std::string_view; };
template <> struct param_native_of<param_kind::market_code_list> {
  using type = std::vector<market_code>;
};

template <param_kind K>
using param_native_t = typename param_native_of<K>::type;

struct param_desc {
  const char* name;
  param_kind kind;
  std::size_t offset;  // of the member in the request (offsetof)
};

// Specialised per request type with `static constexpr std::array<param_desc,
// N> params`, in call order.
template <class Request>
struct request_description;

// The parameter of kind K at `offset` in `request`.
template <param_kind K, class Request>
param_native_t<K>& param_at(Request& request, std::size_t offset) noexcept {
  return *reinterpret_cast<param_native_t<K>*>(reinterpret_cast<char*>(&request) + offset);
}

}  // namespace pelqo::protocol

// One param_desc for Request::member, checked to have the native type of
// param_kind::kind.
#define PELQO_PARAM(Request, member, kind)                                                    \
  ([]() consteval {                                                                          \
    static_assert(std::is_same_v<decltype(Request::member),                                   \
                                 ::pelqo::protocol::param_native_t<::pelqo::protocol::param_kind::kind>>, \
                  #Request "::" #member " does not have the native type of " #kind);         \
    return ::pelqo::protocol::param_desc{#member, ::pelqo::protocol::param_kind::kind,               \
                                      offsetof(Request, member)};                            \
  }())
