// pelqo._bulk.ConnectionPool: connections that outlive calls, downloads run
// by native workers while the calling thread waits without the interpreter
// lock, interruptible by signals.
#include "module/bulk/pool_object.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <type_traits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "module/bulk/table_object.hpp"
#include "module/raise.hpp"
#include "pool/download_jobs.hpp"
#include "pool/download_pool.hpp"

namespace pelqo::py {

namespace {

// How long the waiting thread sleeps between looks at signals and progress:
// a Ctrl-C is seen within one slice.
constexpr std::chrono::milliseconds k_wait_slice{20};

struct pool_object {
  PyObject_HEAD
  pool::connection_pool* pool;
  bool in_use;
  // The call in progress: the thread that made it, its run once started,
  // and whether another thread asked it to stop (cancel()).
  unsigned long caller;
  pool::download_run* run;
  bool cancel_asked;
};

PyTypeObject* g_pool_type = nullptr;

pool_object* as_pool(PyObject* self) noexcept { return reinterpret_cast<pool_object*>(self); }

bool to_index(PyObject* obj, unsigned long long limit, const char* what, unsigned long long& out) {
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  if (v > limit) {
    PyErr_Format(PyExc_OverflowError, "%s out of range", what);
    return false;
  }
  out = v;
  return true;
}

// A list of (market, code) tuples, checked by pelqo/pool.py already.
bool to_securities(PyObject* list, std::vector<pool::security_id>& out) {
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_TypeError, "securities must be a list of (market, code) tuples");
    return false;
  }
  const Py_ssize_t n = PyList_GET_SIZE(list);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(item, 1))) {
      PyErr_SetString(PyExc_TypeError, "securities must be a list of (market, code) tuples");
      return false;
    }
    unsigned long long market;
    if (!to_index(PyTuple_GET_ITEM(item, 0), 255, "market", market)) return false;
    Py_ssize_t size;
    const char* code = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(item, 1), &size);
    if (!code) return false;
    if (size > 6) {
      PyErr_SetString(PyExc_ValueError, "a code is at most six bytes");
      return false;
    }
    out.push_back({static_cast<std::uint8_t>(market),
                   std::string(code, static_cast<std::size_t>(size))});
  }
  return true;
}

// Calls progress(done, total); false with the callable's exception set.
bool report(PyObject* progress, std::size_t done, std::size_t total) {
  if (!progress || progress == Py_None) return true;
  py_ref r{PyObject_CallFunction(progress, "nn", static_cast<Py_ssize_t>(done),
                                 static_cast<Py_ssize_t>(total))};
  return static_cast<bool>(r);
}

void cancel_and_join(pool::download_run& run) noexcept {
  run.cancel();
  Py_BEGIN_ALLOW_THREADS
  run.join();
  Py_END_ALLOW_THREADS
}

// Runs the jobs and waits for them with the interpreter lock released, a
// slice at a time; between slices the signal handlers run (a handler that
// raises cancels the run) and progress is reported. nullptr with a Python
// exception set when the run did not finish.
std::unique_ptr<pool::download_run> run_jobs(pool_object* self,
                                             std::span<pool::download_job* const> jobs,
                                             PyObject* progress, std::size_t total) {
  auto started = pool::download_run::start(*self->pool, jobs);
  if (!started) {
    raise_engine_error(started.error());
    return nullptr;
  }
  std::unique_ptr<pool::download_run> run = std::move(started).value();
  self->run = run.get();
  std::size_t reported = 0;
  if (!report(progress, 0, total)) {
    cancel_and_join(*run);
    return nullptr;
  }
  for (;;) {
    bool finished;
    Py_BEGIN_ALLOW_THREADS
    finished = run->wait(k_wait_slice);
    Py_END_ALLOW_THREADS
    if (PyErr_CheckSignals() < 0) {
      cancel_and_join(*run);
      return nullptr;
    }
    if (self->cancel_asked) {
      cancel_and_join(*run);
      PyErr_SetString(PyExc_RuntimeError, "the call was cancelled");
      return nullptr;
    }
    const std::size_t done = run->ended();
    if (done != reported) {
      reported = done;
      if (!report(progress, done, total)) {
        cancel_and_join(*run);
        return nullptr;
      }
    }
    if (finished) break;
  }
  Py_BEGIN_ALLOW_THREADS
  run->join();
  Py_END_ALLOW_THREADS
  return run;
}

// pelqo.Failure(market, code, error).
PyObject* failure_type() {
  py_ref module{PyImport_ImportModule("pelqo.pool")};
  if (!module) return nullptr;
  return PyObject_GetAttrString(module.get(), "Failure");
}

bool add_failure(PyObject* list, PyObject* type, const pool::security_id& s,
                 const std::string& error) {
  py_ref f{PyObject_CallFunction(type, "is#s#", int{s.market}, s.code.data(),
                                 static_cast<Py_ssize_t>(s.code.size()), error.data(),
                                 static_cast<Py_ssize_t>(error.size()))};
  return f && PyList_Append(list, f.get()) == 0;
}

// Joins the parts into one table with the lock released and wraps it,
// `failures` becoming its attribute.
PyObject* finish_table(std::vector<table::table>&& parts,
                       std::span<const table::column_spec> schema, PyObject* failures) {
  std::unique_ptr<result<table::table>> joined;
  Py_BEGIN_ALLOW_THREADS
  try {
    joined = std::make_unique<result<table::table>>(table::concatenate(std::move(parts), schema));
  } catch (const std::bad_alloc&) {
  }
  Py_END_ALLOW_THREADS
  if (!joined) return PyErr_NoMemory();
  if (!*joined) return raise_engine_error(joined->error());
  return wrap_table(std::move(*joined).value(), failures);
}

// Takes the pool for one call; false with RuntimeError when another call has it.
bool acquire(pool_object* self) {
  if (!self->pool) {
    PyErr_SetString(PyExc_RuntimeError, "the pool is closed");
    return false;
  }
  if (self->in_use) {
    PyErr_SetString(PyExc_RuntimeError, "the pool is in use by another call");
    return false;
  }
  self->in_use = true;
  self->caller = PyThread_get_thread_ident();
  self->run = nullptr;
  self->cancel_asked = false;
  return true;
}

struct use_guard {
  pool_object* self;
  ~use_guard() {
    self->in_use = false;
    self->run = nullptr;
  }
};

// ---- methods ---------------------------------------------------------------

// Runs the jobs and wraps their parts, in job order, into one table; a
// failed job adds a Failure for each of its securities.
template <class Job>
PyObject* download(pool_object* self, std::vector<std::unique_ptr<Job>>& jobs, PyObject* progress,
                   std::size_t total, std::span<const table::column_spec> schema) {
  py_ref failure{failure_type()};
  if (!failure) return nullptr;
  if (!acquire(self)) return nullptr;
  use_guard guard{self};
  std::vector<pool::download_job*> order;
  order.reserve(jobs.size());
  for (auto& j : jobs) order.push_back(j.get());
  auto run = run_jobs(self, order, progress, total);
  if (!run) return nullptr;

  py_ref failures{PyList_New(0)};
  if (!failures) return nullptr;
  std::vector<table::table> parts;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto& outcome = run->outcomes()[i];
    if (outcome.state == pool::job_state::done) {
      jobs[i]->take_parts(parts);
      continue;
    }
    if constexpr (std::is_same_v<Job, pool::quotes_job>) {
      for (const auto& s : jobs[i]->batch()) {
        if (!add_failure(failures.get(), failure.get(), s, outcome.error)) return nullptr;
      }
    } else if (!add_failure(failures.get(), failure.get(), jobs[i]->security(), outcome.error)) {
      return nullptr;
    }
  }
  run.reset();
  jobs.clear();
  return finish_table(std::move(parts), schema, failures.get());
}

bool check_nargs(Py_ssize_t nargs, Py_ssize_t want, const char* usage) {
  if (nargs == want) return true;
  PyErr_SetString(PyExc_TypeError, usage);
  return false;
}

// bars(securities, category, start, count, page, progress)
// transactions(securities, start, count, page, progress)
template <pool::paged_job::kind Kind>
PyObject* pool_paged(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guarded([&]() -> PyObject* {
    constexpr bool bars = Kind == pool::paged_job::kind::bars;
    if (!check_nargs(nargs, bars ? 6 : 5,
                     bars ? "bars(securities, category, start, count, page, progress)"
                          : "transactions(securities, start, count, page, progress)")) {
      return nullptr;
    }
    std::vector<pool::security_id> securities;
    if (!to_securities(args[0], securities)) return nullptr;
    unsigned long long category = 0, start, count, page;
    const Py_ssize_t at = bars ? 1 : 0;
    if ((bars && !to_index(args[1], 0xFFFF, "category", category)) ||
        !to_index(args[at + 1], 0xFFFF, "start", start) ||
        !to_index(args[at + 2], 0x10000 - start, "start + count", count) ||
        !to_index(args[at + 3], 0xFFFF, "page", page)) {
      return nullptr;
    }
    std::vector<std::unique_ptr<pool::paged_job>> jobs;
    jobs.reserve(securities.size());
    for (auto& s : securities) {
      jobs.push_back(std::make_unique<pool::paged_job>(
          Kind, std::move(s), static_cast<std::uint16_t>(category),
          static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(count),
          static_cast<std::uint32_t>(page)));
    }
    return download(as_pool(self_obj), jobs, args[at + 4], jobs.size(),
                    bars ? std::span<const table::column_spec>(pool::k_bars_schema)
                         : std::span<const table::column_spec>(pool::k_transactions_schema));
  });
}

// xdxr(securities, progress), finance(securities, progress)
template <pool::single_job::kind Kind>
PyObject* pool_single(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guarded([&]() -> PyObject* {
    constexpr bool xdxr = Kind == pool::single_job::kind::xdxr;
    if (!check_nargs(nargs, 2, xdxr ? "xdxr(securities, progress)" : "finance(securities, progress)")) {
      return nullptr;
    }
    std::vector<pool::security_id> securities;
    if (!to_securities(args[0], securities)) return nullptr;
    std::vector<std::unique_ptr<pool::single_job>> jobs;
    jobs.reserve(securities.size());
    for (auto& s : securities) jobs.push_back(std::make_unique<pool::single_job>(Kind, std::move(s)));
    return download(as_pool(self_obj), jobs, args[1], jobs.size(),
                    xdxr ? std::span<const table::column_spec>(pool::k_xdxr_schema)
                         : std::span<const table::column_spec>(pool::k_finance_schema));
  });
}

// quotes(securities, batch, progress)
PyObject* pool_quotes(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guarded([&]() -> PyObject* {
    if (!check_nargs(nargs, 3, "quotes(securities, batch, progress)")) return nullptr;
    std::vector<pool::security_id> securities;
    if (!to_securities(args[0], securities)) return nullptr;
    unsigned long long batch;
    if (!to_index(args[1], proto::k_max_quote_entries, "batch", batch)) return nullptr;
    if (batch == 0) {
      PyErr_SetString(PyExc_ValueError, "batch must be at least 1");
      return nullptr;
    }
    std::vector<std::unique_ptr<pool::quotes_job>> jobs;
    for (std::size_t i = 0; i < securities.size(); i += batch) {
      const std::size_t end = std::min<std::size_t>(i + batch, securities.size());
      std::vector<pool::security_id> part(std::make_move_iterator(securities.begin() + static_cast<std::ptrdiff_t>(i)),
                                          std::make_move_iterator(securities.begin() + static_cast<std::ptrdiff_t>(end)));
      jobs.push_back(std::make_unique<pool::quotes_job>(std::move(part)));
    }
    return download(as_pool(self_obj), jobs, args[2], securities.size(), pool::k_quotes_schema);
  });
}

PyObject* pool_close(PyObject* self_obj, PyObject*) noexcept {
  auto* self = as_pool(self_obj);
  if (self->in_use) {
    PyErr_SetString(PyExc_RuntimeError, "the pool is in use by another call");
    return nullptr;
  }
  if (self->pool) {
    pool::connection_pool* p = self->pool;
    self->pool = nullptr;
    Py_BEGIN_ALLOW_THREADS
    delete p;  // closes every connection
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

// cancel(thread_id): stops the call that thread is making on this pool, as
// Ctrl-C would, and it raises RuntimeError; False when it makes none.
PyObject* pool_cancel(PyObject* self_obj, PyObject* arg) noexcept {
  auto* self = as_pool(self_obj);
  const unsigned long thread = PyLong_AsUnsignedLong(arg);
  if (thread == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
  if (!self->in_use || self->caller != thread) Py_RETURN_FALSE;
  self->cancel_asked = true;
  if (self->run) self->run->cancel();  // the workers stop now, the caller within a slice
  Py_RETURN_TRUE;
}

PyObject* pool_open_connections(PyObject* self_obj, void*) noexcept {
  auto* self = as_pool(self_obj);
  return PyLong_FromSize_t(self->pool ? self->pool->open_connections() : 0);
}

PyObject* pool_closed(PyObject* self_obj, void*) noexcept {
  return PyBool_FromLong(as_pool(self_obj)->pool == nullptr);
}

// ConnectionPool(servers, connections, retries): servers a list of (ip, port).
PyObject* pool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&]() -> PyObject* {
    PyObject* servers_obj;
    Py_ssize_t connections, retries;
    if ((kwargs && PyDict_GET_SIZE(kwargs) > 0) ||
        !PyArg_ParseTuple(args, "O!nn", &PyList_Type, &servers_obj, &connections, &retries)) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "ConnectionPool(servers, connections, retries)");
      return nullptr;
    }
    if (connections < 1 || retries < 0) {
      PyErr_SetString(PyExc_ValueError, "connections must be at least 1 and retries at least 0");
      return nullptr;
    }
    std::vector<pool::server_address> servers;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(servers_obj); ++i) {
      PyObject* item = PyList_GET_ITEM(servers_obj, i);
      const char* ip;
      Py_ssize_t ip_size;
      int port;
      if (!PyArg_ParseTuple(item, "s#i", &ip, &ip_size, &port)) return nullptr;
      if (port < 0 || port > 0xFFFF) {
        PyErr_SetString(PyExc_OverflowError, "port out of range");
        return nullptr;
      }
      servers.push_back({std::string(ip, static_cast<std::size_t>(ip_size)),
                         static_cast<std::uint16_t>(port)});
    }
    py_ref obj{type->tp_alloc(type, 0)};
    if (!obj) return nullptr;
    auto* self = as_pool(obj.get());
    self->pool = new pool::connection_pool(std::move(servers), static_cast<std::size_t>(connections),
                                           static_cast<unsigned>(retries));
    self->in_use = false;
    self->caller = 0;
    self->run = nullptr;
    self->cancel_asked = false;
    return obj.release();
  });
}

void pool_dealloc(PyObject* self_obj) noexcept {
  auto* self = as_pool(self_obj);
  PyTypeObject* tp = Py_TYPE(self_obj);
  delete self->pool;
  self->pool = nullptr;
  tp->tp_free(self_obj);
  Py_DECREF(tp);
}

PyMethodDef pool_methods[] = {
    {"bars",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void*>(pool_paged<pool::paged_job::kind::bars>)),
     METH_FASTCALL,
     "bars(securities, category, start, count, page, progress)\n--\n\n"
     "Every security's bars in one Table (pelqo.Pool.bars checks the arguments)."},
    {"transactions",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void*>(pool_paged<pool::paged_job::kind::transactions>)),
     METH_FASTCALL,
     "transactions(securities, start, count, page, progress)\n--\n\n"
     "Every security's ticks in one Table."},
    {"quotes", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(pool_quotes)), METH_FASTCALL,
     "quotes(securities, batch, progress)\n--\n\nQuotes in batches, in one Table."},
    {"xdxr",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void*>(pool_single<pool::single_job::kind::xdxr>)),
     METH_FASTCALL, "xdxr(securities, progress)\n--\n\nEvery security's events in one Table."},
    {"finance",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void*>(pool_single<pool::single_job::kind::finance>)),
     METH_FASTCALL,
     "finance(securities, progress)\n--\n\nEvery security's finance summary in one Table."},
    {"close", pool_close, METH_NOARGS, "Closes every connection."},
    {"cancel", pool_cancel, METH_O,
     "cancel(thread_id)\n--\n\nStops the call the thread makes on this pool (it raises "
     "RuntimeError); False when it makes none."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef pool_getset[] = {
    {"open_connections", pool_open_connections, nullptr, "Connections open now.", nullptr},
    {"closed", pool_closed, nullptr, "Whether close() was called.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot pool_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pool_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pool_dealloc)},
    {Py_tp_methods, pool_methods},
    {Py_tp_getset, pool_getset},
    {Py_tp_doc, const_cast<char*>("ConnectionPool(servers, connections, retries): the native "
                                  "half of pelqo.Pool.")},
    {0, nullptr}};

PyType_Spec pool_spec = {"pelqo._bulk.ConnectionPool", sizeof(pool_object), 0, Py_TPFLAGS_DEFAULT,
                         pool_slots};

}  // namespace

bool ready_pool_type(PyObject* module) noexcept {
  g_pool_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&pool_spec));
  if (!g_pool_type) return false;
  return PyModule_AddObjectRef(module, "ConnectionPool", reinterpret_cast<PyObject*>(g_pool_type)) ==
         0;
}

}  // namespace pelqo::py
