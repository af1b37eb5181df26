// The requests ZelClient sends: one row per method, each naming the Python
// method and its protocol request (protocol/<request>.hpp holds the packet
// builder, the parser and the record description). A new request is one
// protocol file and one row here.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "protocol/bars.hpp"
#include "protocol/company.hpp"
#include "protocol/finance.hpp"
#include "protocol/quotes.hpp"
#include "protocol/report.hpp"
#include "protocol/transactions.hpp"
#include "protocol/xdxr.hpp"

namespace pelqo::module {

template <class Request>
struct request_row {
  using request = Request;
  const char* name;  // the method's name
  const char* doc;   // its docstring after the signature, which row_doc spells
};

inline constexpr std::tuple k_request_rows{
    request_row<protocol::bars_request>{
        "get_security_bars",
        "category: 0..11, market: 0/1, code: \"600036\", start: offset, count: num"},
    request_row<protocol::report_request>{"get_report_file", ""},
    request_row<protocol::xdxr_request>{"get_xdxr_info", ""},
    request_row<protocol::transactions_request>{"get_transaction_data", ""},
    request_row<protocol::quotes_request>{"get_security_quotes", ""},
    request_row<protocol::company_category_request>{"get_company_info_category", ""},
    request_row<protocol::company_content_request>{"get_company_info_content", ""},
    request_row<protocol::finance_request>{"get_finance_info", ""},
};

inline constexpr std::size_t k_request_count = std::tuple_size_v<decltype(k_request_rows)>;

// The row number of Request.
template <class Request>
inline constexpr std::size_t request_index = [] {
  std::size_t found = k_request_count;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((std::is_same_v<typename std::tuple_element_t<I, std::remove_const_t<decltype(k_request_rows)>>::request,
                     Request>
          ? (found = I, 0)
          : 0),
     ...);
  }(std::make_index_sequence<k_request_count>{});
  return found;
}();

namespace detail {

// Row I's docstring, `name($self, <its request's parameters>)\n--\n\n<doc>`,
// written into `out` when there is one; its length either way.
template <std::size_t I>
consteval std::size_t spell_row_doc(char* out) {
  const auto& row = std::get<I>(k_request_rows);
  using request = typename std::remove_cvref_t<decltype(row)>::request;
  std::size_t at = 0;
  auto put = [&](std::string_view text) {
    for (char c : text) {
      if (out) out[at] = c;
      ++at;
    }
  };
  put(row.name);
  put("($self");
  for (const auto& p : protocol::request_description<request>::params) {
    put(", ");
    put(p.name);
  }
  put(")\n--\n\n");
  put(row.doc);
  return at;
}

template <std::size_t I>
consteval auto spelled_row_doc() {
  std::array<char, spell_row_doc<I>(nullptr) + 1> out{};
  spell_row_doc<I>(out.data());
  return out;
}

}  // namespace detail

// The docstring of row I, with the text signature the interpreter reads
// (so the signature and the binder's parameters are one list).
template <std::size_t I>
inline constexpr auto k_row_doc = detail::spelled_row_doc<I>();

}  // namespace pelqo::module
