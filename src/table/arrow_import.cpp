#include "table/arrow_import.hpp"

#include "table/arrow_gather.hpp"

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
  return engine_error::fixed(base::error_class::value_error, std::move(text));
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

std::string stream_error(ArrowArrayStream* s, int rc) {
  const char* text = s->get_last_error ? s->get_last_error(s) : nullptr;
  return "the Arrow stream failed: " + std::string(text ? text : "error " + std::to_string(rc));
}

// Column j of a batch in place, for a column without nulls whose values are
// aligned (and, for text, whose offsets start at 0, as a table's do): the
// column keeps the batch alive. Text is checked as a copy's would be.
std::optional<column> lend_column(const imported_column& f, const std::shared_ptr<array_holder>& batch,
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
    auto planned = import_schema(schema.s);
    if (!planned) return std::move(planned).error();
    const std::vector<imported_column>& fields = planned.value();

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

    std::vector<const ArrowArray*> arrays;
    std::vector<row_range> whole;
    for (const auto& b : batches) {
      whole.push_back({static_cast<std::int64_t>(arrays.size()), 0, b->a.length});
      arrays.push_back(&b->a);
    }
    auto checked = check_ranges(arrays, fields.size(), whole);
    if (!checked) return std::move(checked).error();
    table out;
    out.rows = rows;
    for (std::size_t j = 0; j < fields.size(); ++j) {
      const imported_column& f = fields[j];
      if (batches.size() == 1) {
        auto lent = lend_column(f, batches[0], j);
        if (lent) {
          out.columns.push_back(std::move(*lent));
          continue;
        }
      }
      auto made = gather_column(f, j, arrays, whole, rows);
      if (!made) return std::move(made).error();
      if (is_text(f.type) && !text_is_sound(made.value())) {
        return refused("column '" + f.name + "' holds text that is not UTF-8");
      }
      out.columns.push_back(std::move(made).value());
    }
    return out;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // namespace pelqo::table
