#include "table/arrow_import.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelqo::table {

namespace {

engine_error refused(std::string text) {
  return engine_error::fixed(proto::error_class::value_error, std::move(text));
}

struct schema_holder {
  ArrowSchema s{};
  ~schema_holder() {
    if (s.release) s.release(&s);
  }
};

struct array_holder {
  ArrowArray a{};
  ~array_holder() {
    if (a.release) a.release(&a);
  }
};

struct stream_holder {
  ArrowArrayStream* s;
  ~stream_holder() {
    if (s->release) s->release(s);
  }
};

struct field_plan {
  std::string name;
  column_type type;
};

std::optional<field_plan> plan_field(const ArrowSchema& f) {
  const std::string_view fmt = f.format ? f.format : "";
  field_plan p{f.name ? f.name : "", column_type::f64};
  if (f.dictionary) return std::nullopt;
  for (auto t : {column_type::u8, column_type::u16, column_type::u32, column_type::i32,
                 column_type::i64, column_type::f64, column_type::date32, column_type::timestamp_s,
                 column_type::utf8, column_type::time32_s, column_type::large_utf8}) {
    if (fmt == info(t).arrow_format) {
      p.type = t;
      return p;
    }
  }
  return std::nullopt;
}

std::string stream_error(ArrowArrayStream* s, int rc) {
  const char* text = s->get_last_error ? s->get_last_error(s) : nullptr;
  return "the Arrow stream failed: " + std::string(text ? text : "error " + std::to_string(rc));
}

bool bit_at(const void* bits, std::int64_t i) noexcept {
  return (static_cast<const std::uint8_t*>(bits)[i >> 3] >> (i & 7) & 1) != 0;
}

// The text bytes rows [start, start + n) of a string array take.
template <class Offset>
std::size_t text_span(const ArrowArray& a, std::int64_t start, std::int64_t n) noexcept {
  const auto* off = static_cast<const Offset*>(a.buffers[1]);
  return n == 0 ? 0 : static_cast<std::size_t>(off[start + n] - off[start]);
}

template <class Offset>
void copy_text(column& c, std::int64_t row, std::size_t& at, const ArrowArray& a,
               std::int64_t start, std::int64_t n) noexcept {
  if (n == 0) return;
  const auto* off = static_cast<const Offset*>(a.buffers[1]);
  const auto base = off[start];
  const std::size_t bytes = static_cast<std::size_t>(off[start + n] - base);
  if (bytes > 0) {
    std::memcpy(c.text.data() + at, static_cast<const std::uint8_t*>(a.buffers[2]) + base, bytes);
  }
  for (std::int64_t r = 0; r < n; ++r) {
    c.set_offset(row + r + 1,
                 static_cast<std::int64_t>(at + static_cast<std::size_t>(off[start + r + 1] - base)));
  }
  at += bytes;
}

void set_null_slot(column& c, std::int64_t row) noexcept {
  switch (c.type) {
    case column_type::date32: c.values_as<std::int32_t>()[row] = k_null_date; return;
    case column_type::timestamp_s: c.values_as<std::int64_t>()[row] = k_null_time; return;
    case column_type::time32_s: c.values_as<std::int32_t>()[row] = k_null_clock; return;
    case column_type::utf8:
    case column_type::large_utf8: return;
    default:
      std::memset(c.values.data() + static_cast<std::size_t>(row) * info(c.type).width, 0,
                  info(c.type).width);
  }
}

// Column j of a batch in place, for a column without nulls whose values are
// aligned (and, for text, whose offsets start at 0, as a table's do): the
// column keeps the batch alive. Text is checked as a copy's would be.
std::optional<column> lend_column(const field_plan& f, const std::shared_ptr<array_holder>& batch,
                                  std::size_t j) {
  const ArrowArray& a = *batch->a.children[j];
  if (a.null_count != 0) return std::nullopt;
  const std::size_t width = info(f.type).width;
  const auto start = static_cast<std::size_t>(batch->a.offset + a.offset);
  const auto rows = static_cast<std::size_t>(batch->a.length);
  const auto* at = static_cast<const std::uint8_t*>(a.buffers[1]) + start * width;
  if (reinterpret_cast<std::uintptr_t>(at) % width != 0) return std::nullopt;
  column c;
  c.name = f.name;
  c.type = f.type;
  c.length = batch->a.length;
  if (!is_text(f.type)) {
    c.values = buffer::shared(at, rows * width, batch);
    return c;
  }
  c.values = buffer::shared(at, (rows + 1) * width, batch);
  if (c.offset(0) != 0 || c.offset(c.length) < 0) return std::nullopt;
  c.text = buffer::shared(static_cast<const std::uint8_t*>(a.buffers[2]),
                          static_cast<std::size_t>(c.offset(c.length)), batch);
  if (!text_is_sound(c)) return std::nullopt;  // the copy reports it
  return c;
}

}  // namespace

result<table> import_stream(ArrowArrayStream* stream) noexcept {
  try {
    stream_holder hold{stream};
    schema_holder schema;
    if (int rc = stream->get_schema(stream, &schema.s); rc != 0) {
      return refused(stream_error(stream, rc));
    }
    if (std::string_view(schema.s.format ? schema.s.format : "") != "+s") {
      return refused("the Arrow stream does not hold a table (its type is no struct)");
    }
    std::vector<field_plan> fields;
    for (std::int64_t i = 0; i < schema.s.n_children; ++i) {
      const ArrowSchema& f = *schema.s.children[i];
      auto p = plan_field(f);
      if (!p) {
        return refused("column '" + std::string(f.name ? f.name : "") + "' has the Arrow type '" +
                       (f.format ? f.format : "") + "', which a pelqo.Table does not hold");
      }
      fields.push_back(std::move(*p));
    }

    std::vector<std::shared_ptr<array_holder>> batches;
    std::int64_t rows = 0;
    for (;;) {
      auto b = std::make_shared<array_holder>();
      if (int rc = stream->get_next(stream, &b->a); rc != 0) return refused(stream_error(stream, rc));
      if (!b->a.release) break;
      if (b->a.n_children != static_cast<std::int64_t>(fields.size())) {
        return refused("the Arrow stream sent a batch whose columns differ from its schema");
      }
      rows += b->a.length;
      batches.push_back(std::move(b));
    }

    table out;
    out.rows = rows;
    for (std::size_t j = 0; j < fields.size(); ++j) {
      const field_plan& f = fields[j];
      const bool large = f.type == column_type::large_utf8;
      std::size_t text = 0;
      if (is_text(f.type)) {
        for (const auto& b : batches) {
          const ArrowArray& a = *b->a.children[j];
          const std::int64_t start = b->a.offset + a.offset;
          text += large ? text_span<std::int64_t>(a, start, b->a.length)
                        : text_span<std::int32_t>(a, start, b->a.length);
        }
      }
      if (batches.size() == 1) {
        auto lent = lend_column(f, batches[0], j);
        if (lent) {
          out.columns.push_back(std::move(*lent));
          continue;
        }
      }
      auto made = make_column(f.name, f.type, rows, text);
      if (!made) return std::move(made).error();
      column c = std::move(made).value();
      const std::size_t width = info(f.type).width;
      std::int64_t row = 0;
      std::size_t at = 0;
      if (is_text(f.type)) c.set_offset(0, 0);
      std::vector<std::int64_t> null_rows;
      for (const auto& b : batches) {
        const ArrowArray& a = *b->a.children[j];
        const std::int64_t n = b->a.length;
        const std::int64_t start = b->a.offset + a.offset;
        if (is_text(f.type)) {
          if (large) {
            copy_text<std::int64_t>(c, row, at, a, start, n);
          } else {
            copy_text<std::int32_t>(c, row, at, a, start, n);
          }
        } else if (n > 0) {
          std::memcpy(c.values.data() + static_cast<std::size_t>(row) * width,
                      static_cast<const std::uint8_t*>(a.buffers[1]) + static_cast<std::size_t>(start) * width,
                      static_cast<std::size_t>(n) * width);
        }
        if (a.null_count != 0 && a.buffers[0]) {
          for (std::int64_t r = 0; r < n; ++r) {
            if (!bit_at(a.buffers[0], start + r)) null_rows.push_back(row + r);
          }
        }
        row += n;
      }
      if (is_text(f.type) && !text_is_sound(c)) {
        return refused("column '" + f.name + "' holds text that is not UTF-8");
      }
      if (!null_rows.empty()) {
        if (!c.validity.allocate(static_cast<std::size_t>((rows + 7) / 8))) return out_of_memory();
        std::memset(c.validity.data(), 0xFF, c.validity.size());
        for (std::int64_t r : null_rows) {
          c.validity.data()[r >> 3] = static_cast<std::uint8_t>(c.validity.data()[r >> 3] & ~(1u << (r & 7)));
          set_null_slot(c, r);
        }
        c.null_count = static_cast<std::int64_t>(null_rows.size());
      }
      out.columns.push_back(std::move(c));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // namespace pelqo::table
