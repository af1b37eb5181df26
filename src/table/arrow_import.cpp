#include "table/arrow_import.hpp"

#include "table/arrow_gather.hpp"

#include <memory>
#include <new>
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
        // Text is checked as a copy's would be; the copy reports what fails.
        auto lent = lend_column(f, j, batches[0]->a, whole[0], batches[0]);
        if (lent && (!is_text(f.type) || text_is_sound(*lent))) {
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
