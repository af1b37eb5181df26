// pelqo._bulk.ConnectionPool: connections that outlive calls, downloads run
// by native workers while the calling thread waits without the interpreter
// lock, interruptible by signals.
#include "module/bulk/pool_object.hpp"
#include "module/bulk/state.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "module/bulk/table_object.hpp"
#include "module/raise.hpp"
#include "module/released_wait.hpp"
#include "pool/download_jobs.hpp"
#include "pool/download_pool.hpp"

namespace pelqo::module {

namespace {

// `in_use` is set while a call of thread `user` runs (in a forked child the
// copy is free: that call is the parent's).
struct pool_object {
  PyObject_HEAD
  pool::connection_pool* pool;
  bool in_use;
  unsigned long user;
  // The run of the call in progress, once started, and whether another
  // thread asked that call to stop (cancel()).
  pool::download_run* run;
  bool cancel_asked;
};

// A call that finds its pool in use by another thread sleeps here, with the
// interpreter lock released, until a call ends.
std::mutex g_use_lock;
std::condition_variable g_use_ended;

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
    pool::security_id id;
    id.market = static_cast<std::uint8_t>(market);
    id.code.assign(code, static_cast<std::size_t>(size));
    id.symbol = table::symbol_of(id.market, id.code);
    out.push_back(std::move(id));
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
  join_released([&] { run.join(); });
}

constexpr std::size_t k_none_reported = static_cast<std::size_t>(-1);

// Runs the jobs and waits for them with the interpreter lock released, a
// slice at a time; between slices the signal handlers run (a handler that
// raises cancels the run) and progress is reported: `base` securities
// settled before this run, `reported` the last figure given (rising only). nullptr with a
// Python exception set when the run did not finish.
std::unique_ptr<pool::download_run> run_jobs(pool_object* self,
                                             std::span<pool::download_job* const> jobs,
                                             PyObject* progress, std::size_t base,
                                             std::size_t total, std::size_t& reported) {
  const auto cancelled = [] {
    PyErr_SetString(PyExc_RuntimeError, "the call was cancelled");
    return nullptr;
  };
  if (self->cancel_asked) return cancelled();
  auto started = pool::download_run::start(*self->pool, jobs);
  if (!started) {
    raise_engine_error(started.error());
    return nullptr;
  }
  std::unique_ptr<pool::download_run> run = std::move(started).value();
  // cancel() reaches the run while it is ours; it is forgotten (with the
  // interpreter lock held) before anyone can destroy it.
  self->run = run.get();
  struct forget_run {
    pool_object* self;
    ~forget_run() { self->run = nullptr; }
  } forget{self};
  const auto tell = [&](std::size_t done) {
    done = std::min(done, total);
    if (reported != k_none_reported && done <= reported) return true;
    reported = done;
    return report(progress, done, total);
  };
  if (!tell(base)) {
    cancel_and_join(*run);
    return nullptr;
  }
  bool cancel_asked = false;
  const bool finished = wait_in_slices([&](auto slice) { return run->wait(slice); }, [&] {
    if (!tell(base + run->ended())) return false;
    cancel_asked = self->cancel_asked;
    return !cancel_asked;
  });
  if (!finished) {
    cancel_and_join(*run);
    return cancel_asked ? cancelled() : nullptr;
  }
  join_released([&] { run->join(); });
  return run;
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

// Takes the pool for one call. A call of another thread is waited for, with
// the interpreter lock released and signal handlers run; false with
// RuntimeError when the pool is closed, or in use by this thread's own call
// (a progress callback), or with a signal handler's exception.
bool acquire(pool_object* self) {
  const unsigned long me = PyThread_get_thread_ident();
  for (;;) {
    if (!self->pool) {
      PyErr_SetString(PyExc_RuntimeError, "the pool is closed");
      return false;
    }
    if (!self->in_use || self->pool->inherited()) break;
    if (self->user == me) {
      PyErr_SetString(PyExc_RuntimeError, "the pool is in use by another call");
      return false;
    }
    Py_BEGIN_ALLOW_THREADS
    {
      std::unique_lock hold(g_use_lock);
      // The slice bounds the wait should a wake-up be missed, and lets the
      // main thread run its signal handlers.
      g_use_ended.wait_for(hold, std::chrono::milliseconds(50));
    }
    Py_END_ALLOW_THREADS
    if (PyErr_CheckSignals() < 0) return false;
  }
  self->in_use = true;
  self->user = me;
  self->run = nullptr;
  self->cancel_asked = false;
  return true;
}

struct use_guard {
  pool_object* self;
  ~use_guard() {
    self->in_use = false;
    self->run = nullptr;
    const std::lock_guard hold(g_use_lock);
    g_use_ended.notify_all();
  }
};

// ---- methods ---------------------------------------------------------------

// Runs the jobs and wraps their parts, in job order, into one table; a
// failed job adds a Failure for its security.
template <class Job>
PyObject* download(pool_object* self, std::vector<std::unique_ptr<Job>>& jobs, PyObject* progress,
                   std::span<const table::column_spec> schema) {
  PyObject* failure = failure_type();  // borrowed
  if (!failure) return nullptr;
  if (!acquire(self)) return nullptr;
  use_guard guard{self};
  std::vector<pool::download_job*> order;
  order.reserve(jobs.size());
  for (auto& j : jobs) order.push_back(j.get());
  std::size_t reported = k_none_reported;
  auto run = run_jobs(self, order, progress, 0, jobs.size(), reported);
  if (!run) return nullptr;

  py_ref failures{PyList_New(0)};
  if (!failures) return nullptr;
  std::vector<table::table> parts;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto& outcome = run->outcomes()[i];
    if (outcome.state == pool::job_state::done) {
      jobs[i]->take_parts(parts);
    } else if (!add_failure(failures.get(), failure, jobs[i]->security(), outcome.error)) {
      return nullptr;
    }
  }
  run.reset();
  jobs.clear();
  return finish_table(std::move(parts), schema, failures.get());
}

// Quotes in batches. A batch that fails after its retries is asked again in
// halves, and so on, so that only the securities that fail by themselves
// become failures; parts and failures come out in the order asked.
PyObject* download_quotes(pool_object* self, std::vector<std::unique_ptr<pool::quotes_job>> jobs,
                          PyObject* progress, std::size_t total) {
  PyObject* failure = failure_type();  // borrowed
  if (!failure) return nullptr;
  if (!acquire(self)) return nullptr;
  use_guard guard{self};
  struct failed_one {
    std::size_t at;
    const pool::security_id* security;
    std::string error;
  };
  std::vector<pool::quotes_job*> done, round;
  std::vector<failed_one> failed;
  for (auto& j : jobs) round.push_back(j.get());
  std::size_t settled = 0, reported = k_none_reported;
  while (!round.empty()) {
    std::vector<pool::download_job*> order(round.begin(), round.end());
    auto run = run_jobs(self, order, progress, settled, total, reported);
    if (!run) return nullptr;
    std::vector<pool::quotes_job*> next;
    for (std::size_t i = 0; i < round.size(); ++i) {
      pool::quotes_job* job = round[i];
      const auto& outcome = run->outcomes()[i];
      const auto& batch = job->batch();
      if (outcome.state == pool::job_state::done) {
        done.push_back(job);
        settled += batch.size();
      } else if (batch.size() == 1) {
        failed.push_back({job->first(), &batch[0], outcome.error});
        settled += 1;
      } else {
        const std::size_t half = batch.size() / 2;
        for (auto [from, to] : {std::pair{std::size_t{0}, half}, std::pair{half, batch.size()}}) {
          std::vector<pool::security_id> part(batch.begin() + static_cast<std::ptrdiff_t>(from),
                                              batch.begin() + static_cast<std::ptrdiff_t>(to));
          jobs.push_back(std::make_unique<pool::quotes_job>(std::move(part), job->first() + from,
                                                            true));
          next.push_back(jobs.back().get());
        }
      }
    }
    round = std::move(next);
  }
  const auto by_first = [](const pool::quotes_job* a, const pool::quotes_job* b) {
    return a->first() < b->first();
  };
  std::sort(done.begin(), done.end(), by_first);
  std::sort(failed.begin(), failed.end(),
            [](const failed_one& a, const failed_one& b) { return a.at < b.at; });
  py_ref failures{PyList_New(0)};
  if (!failures) return nullptr;
  for (const auto& f : failed) {
    if (!add_failure(failures.get(), failure, *f.security, f.error)) return nullptr;
  }
  std::vector<table::table> parts;
  for (auto* job : done) job->take_parts(parts);
  jobs.clear();
  return finish_table(std::move(parts), pool::k_quotes_schema, failures.get());
}

bool check_nargs(Py_ssize_t nargs, Py_ssize_t want, const char* usage) {
  if (nargs == want) return true;
  PyErr_SetString(PyExc_TypeError, usage);
  return false;
}

// A time in seconds, or none for None.
bool to_time(PyObject* obj, std::optional<std::int64_t>& out) {
  if (obj == Py_None) return true;
  const long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// bars(securities, category, offset, count, page, starts, end, progress):
//   starts None or a list of one time (seconds) or None per security; end
//   a time or None.
// transactions(securities, start, count, page, progress)
template <class Request>
PyObject* pool_paged(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guarded([&]() -> PyObject* {
    constexpr bool bars = std::is_same_v<Request, protocol::bars_request>;
    if (!check_nargs(nargs, bars ? 8 : 5,
                     bars ? "bars(securities, category, offset, count, page, starts, end, "
                            "progress)"
                          : "transactions(securities, start, count, page, progress)")) {
      return nullptr;
    }
    std::vector<pool::security_id> securities;
    if (!to_securities(args[0], securities)) return nullptr;
    unsigned long long category = 0, offset, count, page;
    const Py_ssize_t at = bars ? 1 : 0;
    if ((bars && !to_index(args[1], 0xFFFF, "category", category)) ||
        !to_index(args[at + 1], 0xFFFF, "offset", offset) ||
        !to_index(args[at + 2], 0x10000 - offset, "offset + count", count) ||
        !to_index(args[at + 3], 0xFFFF, "page", page)) {
      return nullptr;
    }
    pool::paged_range range;
    range.offset = static_cast<std::uint32_t>(offset);
    range.count = static_cast<std::uint32_t>(count);
    range.page = static_cast<std::uint32_t>(page);
    PyObject* starts = bars ? args[5] : Py_None;
    if (starts != Py_None &&
        (!PyList_Check(starts) ||
         PyList_GET_SIZE(starts) != static_cast<Py_ssize_t>(securities.size()))) {
      PyErr_SetString(PyExc_TypeError, "starts must be None or a list, one per security");
      return nullptr;
    }
    if (bars && !to_time(args[6], range.end)) return nullptr;
    Request request{};
    std::span<const table::column_spec> schema = pool::part_schema<Request>;
    if constexpr (bars) {
      request.category = static_cast<std::uint16_t>(category);
      schema = pool::bars_schema(request.category);
    }
    std::vector<std::unique_ptr<pool::paged_job<Request>>> jobs;
    jobs.reserve(securities.size());
    for (std::size_t i = 0; i < securities.size(); ++i) {
      pool::paged_range own = range;
      if (starts != Py_None &&
          !to_time(PyList_GET_ITEM(starts, static_cast<Py_ssize_t>(i)), own.start)) {
        return nullptr;
      }
      jobs.push_back(
          std::make_unique<pool::paged_job<Request>>(std::move(securities[i]), request, own));
    }
    return download(as_pool(self_obj), jobs, args[bars ? 7 : 4], schema);
  });
}

// xdxr(securities, progress), finance(securities, progress)
template <class Request>
PyObject* pool_single(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guarded([&]() -> PyObject* {
    constexpr bool xdxr = std::is_same_v<Request, protocol::xdxr_request>;
    if (!check_nargs(nargs, 2, xdxr ? "xdxr(securities, progress)" : "finance(securities, progress)")) {
      return nullptr;
    }
    std::vector<pool::security_id> securities;
    if (!to_securities(args[0], securities)) return nullptr;
    std::vector<std::unique_ptr<pool::single_job<Request>>> jobs;
    jobs.reserve(securities.size());
    for (auto& s : securities) {
      jobs.push_back(std::make_unique<pool::single_job<Request>>(std::move(s)));
    }
    return download(as_pool(self_obj), jobs, args[1], pool::part_schema<Request>);
  });
}

// quotes(securities, batch, progress)
PyObject* pool_quotes(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guarded([&]() -> PyObject* {
    if (!check_nargs(nargs, 3, "quotes(securities, batch, progress)")) return nullptr;
    std::vector<pool::security_id> securities;
    if (!to_securities(args[0], securities)) return nullptr;
    unsigned long long batch;
    if (!to_index(args[1], protocol::k_max_quote_entries, "batch", batch)) return nullptr;
    if (batch == 0) {
      PyErr_SetString(PyExc_ValueError, "batch must be at least 1");
      return nullptr;
    }
    std::vector<std::unique_ptr<pool::quotes_job>> jobs;
    for (std::size_t i = 0; i < securities.size(); i += batch) {
      const std::size_t end = std::min<std::size_t>(i + batch, securities.size());
      std::vector<pool::security_id> part(std::make_move_iterator(securities.begin() + static_cast<std::ptrdiff_t>(i)),
                                          std::make_move_iterator(securities.begin() + static_cast<std::ptrdiff_t>(end)));
      jobs.push_back(std::make_unique<pool::quotes_job>(std::move(part), i));
    }
    return download_quotes(as_pool(self_obj), std::move(jobs), args[2], securities.size());
  });
}

// Waits for a call of another thread to end first.
PyObject* pool_close(PyObject* self_obj, PyObject*) noexcept {
  auto* self = as_pool(self_obj);
  if (!self->pool) Py_RETURN_NONE;
  if (!acquire(self)) return nullptr;
  {
    use_guard guard{self};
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
  if (!self->in_use || self->user != thread || self->pool->inherited()) Py_RETURN_FALSE;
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
      if (auto checked = pool::check_server(servers.back()); !checked) {
        return raise_engine_error(checked.error());
      }
    }
    py_ref obj{type->tp_alloc(type, 0)};
    if (!obj) return nullptr;
    auto* self = as_pool(obj.get());
    self->pool = new pool::connection_pool(std::move(servers), static_cast<std::size_t>(connections),
                                           static_cast<unsigned>(retries));
    self->in_use = false;
    self->user = 0;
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
         reinterpret_cast<void*>(pool_paged<protocol::bars_request>)),
     METH_FASTCALL,
     "bars(securities, category, offset, count, page, starts, end, progress)\n--\n\n"
     "Every security's bars in one Table (pelqo.Pool.bars checks the arguments)."},
    {"transactions",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void*>(pool_paged<protocol::transactions_request>)),
     METH_FASTCALL,
     "transactions(securities, start, count, page, progress)\n--\n\n"
     "Every security's ticks in one Table."},
    {"quotes", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(pool_quotes)), METH_FASTCALL,
     "quotes(securities, batch, progress)\n--\n\nQuotes in batches, in one Table."},
    {"xdxr",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void*>(pool_single<protocol::xdxr_request>)),
     METH_FASTCALL, "xdxr(securities, progress)\n--\n\nEvery security's events in one Table."},
    {"finance",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void*>(pool_single<protocol::finance_request>)),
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

}  // namespace pelqo::module
