#include "table/arrow_export.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace pelqo::table {

namespace {

// Every struct owns its own private data, children included: a consumer may
// move a child out and release it after its parent.

struct schema_private {
  std::string name;
  std::vector<ArrowSchema*> children;
};

// Releases a struct and the children its private data owns.
template <class Struct, class Private>
void release_tree(Struct* s) noexcept {
  if (!s || !s->release) return;
  auto* p = static_cast<Private*>(s->private_data);
  for (Struct* child : p->children) {
    if (child->release) child->release(child);
    delete child;
  }
  delete p;
  s->release = nullptr;
}

void release_schema(ArrowSchema* s) noexcept { release_tree<ArrowSchema, schema_private>(s); }

void fill_field(const column& c, ArrowSchema* out, schema_private* p) noexcept {
  p->name = c.name;
  *out = ArrowSchema{};
  out->format = info(c.type).arrow_format;
  out->name = p->name.c_str();
  out->flags = ARROW_FLAG_NULLABLE;
  out->release = release_schema;
  out->private_data = p;
}

// A zero-filled block that empty buffers point at: consumers may expect a
// non-null pointer even for zero bytes.
alignas(64) const std::uint8_t k_empty[64] = {};

struct array_private {
  std::shared_ptr<const table> owner;
  const void* buffers[3] = {};
  std::vector<ArrowArray*> children;
};

void release_array(ArrowArray* a) noexcept { release_tree<ArrowArray, array_private>(a); }

const void* or_empty(const buffer& b) noexcept {
  return b.empty() ? static_cast<const void*>(k_empty) : b.data();
}

bool fill_array(const std::shared_ptr<const table>& t, std::size_t i, ArrowArray* out) {
  const column& c = t->columns[i];
  auto* p = new (std::nothrow) array_private;
  if (!p) return false;
  p->owner = t;
  p->buffers[0] = c.null_count > 0 ? c.validity.data() : nullptr;
  p->buffers[1] = or_empty(c.values);
  p->buffers[2] = or_empty(c.text);
  *out = ArrowArray{};
  out->length = c.length;
  out->null_count = c.null_count;
  out->n_buffers = is_text(c.type) ? 3 : 2;
  out->buffers = p->buffers;
  out->release = release_array;
  out->private_data = p;
  return true;
}

bool fill_struct_array(const std::shared_ptr<const table>& t, ArrowArray* out) {
  auto* p = new (std::nothrow) array_private;
  if (!p) return false;
  *out = ArrowArray{};
  out->length = t->rows;
  out->n_buffers = 1;  // the struct's own validity: none
  out->buffers = p->buffers;
  out->release = release_array;
  out->private_data = p;
  p->owner = t;
  try {
    p->children.reserve(t->columns.size());
    for (std::size_t i = 0; i < t->columns.size(); ++i) {
      auto* child = new ArrowArray{};
      p->children.push_back(child);
      if (!fill_array(t, i, child)) {
        release_array(out);
        return false;
      }
    }
  } catch (const std::bad_alloc&) {
    release_array(out);
    return false;
  }
  out->n_children = static_cast<std::int64_t>(p->children.size());
  out->children = p->children.data();
  return true;
}

struct stream_private {
  std::shared_ptr<const table> t;
  bool sent = false;
  std::string error;
};

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto* p = static_cast<stream_private*>(s->private_data);
  if (export_schema(*p->t, out)) return 0;
  p->error = "out of memory";
  return ENOMEM;
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* p = static_cast<stream_private*>(s->private_data);
  // A table of no columns still has its rows (a select of none): one batch
  // says how many.
  if (p->sent || (p->t->columns.empty() && p->t->rows == 0)) {
    *out = ArrowArray{};  // the end of the stream: a released array
    return 0;
  }
  if (!fill_struct_array(p->t, out)) {
    p->error = "out of memory";
    return ENOMEM;
  }
  p->sent = true;
  return 0;
}

const char* stream_last_error(ArrowArrayStream* s) {
  auto* p = static_cast<stream_private*>(s->private_data);
  return p->error.empty() ? nullptr : p->error.c_str();
}

void stream_release(ArrowArrayStream* s) {
  if (!s || !s->release) return;
  delete static_cast<stream_private*>(s->private_data);
  s->release = nullptr;
}

}  // namespace

bool export_schema(const table& t, ArrowSchema* out) noexcept {
  *out = ArrowSchema{};
  try {
    auto* p = new schema_private;
    out->format = "+s";
    out->name = "";
    out->release = release_schema;
    out->private_data = p;
    p->children.reserve(t.columns.size());
    for (const column& c : t.columns) {
      p->children.push_back(new ArrowSchema{});
      auto child_private = std::make_unique<schema_private>();
      fill_field(c, p->children.back(), child_private.get());
      child_private.release();
    }
    out->n_children = static_cast<std::int64_t>(p->children.size());
    out->children = p->children.data();
    return true;
  } catch (...) {
    release_schema(out);
    return false;
  }
}

bool export_column_schema(const table& t, std::size_t column, ArrowSchema* out) noexcept {
  auto* p = new (std::nothrow) schema_private;
  if (!p) return false;
  try {
    fill_field(t.columns[column], out, p);
  } catch (...) {
    delete p;
    return false;
  }
  return true;
}

bool export_column_array(std::shared_ptr<const table> t, std::size_t column,
                         ArrowArray* out) noexcept {
  try {
    return fill_array(t, column, out);
  } catch (...) {
    return false;
  }
}

bool export_stream(std::shared_ptr<const table> t, ArrowArrayStream* out) noexcept {
  auto* p = new (std::nothrow) stream_private;
  if (!p) return false;
  p->t = std::move(t);
  *out = ArrowArrayStream{};
  out->get_schema = stream_get_schema;
  out->get_next = stream_get_next;
  out->get_last_error = stream_last_error;
  out->release = stream_release;
  out->private_data = p;
  return true;
}

}  // namespace pelqo::table
