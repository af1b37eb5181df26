// The requests ZelClient sends: one row per method, each naming the Python
// method and its protocol request (protocol/<request>.hpp holds the packet
// builder, the parser and the record description). A new request is one
// protocol file and one row here.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>

#include "protocol/bars.hpp"
#include "protocol/company.hpp"
#include "protocol/finance.hpp"
#include "protocol/quotes.hpp"
#include "protocol/report.hpp"
#include "protocol/transactions.hpp"
#include "protocol/xdxr.hpp"

namespace pelqo::py {

template <class Request>
struct request_row {
  using request = Request;
  const char* name;  // the method's name
  const char* doc;   // its docstring, with the signature line
};

inline constexpr std::tuple k_request_rows{
    request_row<proto::bars_request>{
        "get_security_bars",
        "get_security_bars($self, category, market, code, start, count)\n--\n\n"
        "category: 0..11, market: 0/1, code: \"600036\", start: offset, count: num"},
    request_row<proto::report_request>{"get_report_file",
                                       "get_report_file($self, filename, offset)\n--\n\n"},
    request_row<proto::xdxr_request>{"get_xdxr_info", "get_xdxr_info($self, market, code)\n--\n\n"},
    request_row<proto::transactions_request>{
        "get_transaction_data", "get_transaction_data($self, market, code, start, count)\n--\n\n"},
    request_row<proto::quotes_request>{"get_security_quotes",
                                       "get_security_quotes($self, stock_list)\n--\n\n"},
    request_row<proto::company_category_request>{
        "get_company_info_category", "get_company_info_category($self, market, code)\n--\n\n"},
    request_row<proto::company_content_request>{
        "get_company_info_content",
        "get_company_info_content($self, market, code, filename, start, length)\n--\n\n"},
    request_row<proto::finance_request>{"get_finance_info",
                                        "get_finance_info($self, market, code)\n--\n\n"},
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

}  // namespace pelqo::py
