// pelqo._bulk.ConnectionPool: connections that outlive calls, downloads run
// by native workers while the calling thread waits without the interpreter
// lock, interruptible by signals.
#include "module/bulk/pool_object.hpp"
#include "module/bulk/state.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "module/bulk/args.hpp"
#include "module/bulk/table_object.hpp"
#include "module/raise.hpp"
#include "module/released_wait.hpp"
#include "pool/download_jobs.hpp"
#include "pool/download_pool.hpp"
#include "protocol/packet_fields.hpp"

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


pool_object* as_pool(PyObject* self) noexcept { return reinterpret_cast<pool_object*>(self); }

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

// A time in seconds, or none for None.
bool to_time(PyObject* obj, const char* name, std::optional<std::int64_t>& out) {
  if (obj == Py_None) return true;
  long long v = 0;
  if (!to_int_in(obj, name, -k_no_limit - 1, k_no_limit, v)) return false;
  out = v;
  return true;
}

// The securities of slots 0 and 1 (markets, codes).
bool securities_of(const call_args& call, std::vector<pool::security_id>& out) {
  return to_securities(call.slots[0], call.slots[1], protocol::k_code_field_size, out);
}

// bars(markets, codes, category, offset, count, page, starts, end, progress):
//   count None for every bar from the offset on; starts None or a list of
//   one time (seconds) or None per security; end a time or None.
// transactions(markets, codes, start, count, page, progress)
template <class Request>
PyObject* pool_paged(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    constexpr bool bars = std::is_same_v<Request, protocol::bars_request>;
    call_args call;
    if (!bind_bulk(call, bars ? &bulk_params::pool_bars : &bulk_params::pool_transactions, args,
                   nargs, kwnames)) {
      return nullptr;
    }
    std::vector<pool::security_id> securities;
    if (!securities_of(call, securities)) return nullptr;
    const std::size_t at = bars ? 3 : 2;  // the offset's slot
    long long category = 0, offset = 0, count = 0, page = 0;
    if ((bars && !call.integer(2, 0, k_max_category, category)) ||
        !call.integer(at, 0, pool::k_max_paged_start, offset)) {
      return nullptr;
    }
    const long long reach = pool::k_paged_reach - offset;
    if (!call.given(at + 1)) {
      count = reach;
    } else if (!call.integer(at + 1, 0, reach, count)) {
      return nullptr;
    }
    if (!call.integer(at + 2, 1, pool::k_max_page, page)) return nullptr;
    pool::paged_range range;
    range.offset = static_cast<std::uint32_t>(offset);
    range.count = static_cast<std::uint32_t>(count);
    range.page = static_cast<std::uint32_t>(page);
    PyObject* starts = bars ? call.slots[6] : Py_None;
    if (starts != Py_None &&
        (!PyList_Check(starts) ||
         PyList_GET_SIZE(starts) != static_cast<Py_ssize_t>(securities.size()))) {
      PyErr_SetString(PyExc_TypeError, "starts must be None or a list, one per security");
      return nullptr;
    }
    if (bars && !to_time(call.slots[7], "end", range.end)) return nullptr;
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
          !to_time(PyList_GET_ITEM(starts, static_cast<Py_ssize_t>(i)), "a start", own.start)) {
        return nullptr;
      }
      jobs.push_back(
          std::make_unique<pool::paged_job<Request>>(std::move(securities[i]), request, own));
    }
    return download(as_pool(self_obj), jobs, call.slots[bars ? 8 : 5], schema);
  });
}

// xdxr(markets, codes, progress), finance(markets, codes, progress)
template <class Request>
PyObject* pool_single(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    constexpr bool xdxr = std::is_same_v<Request, protocol::xdxr_request>;
    call_args call;
    if (!bind_bulk(call, xdxr ? &bulk_params::pool_xdxr : &bulk_params::pool_finance, args, nargs,
                   kwnames)) {
      return nullptr;
    }
    std::vector<pool::security_id> securities;
    if (!securities_of(call, securities)) return nullptr;
    std::vector<std::unique_ptr<pool::single_job<Request>>> jobs;
    jobs.reserve(securities.size());
    for (auto& s : securities) {
      jobs.push_back(std::make_unique<pool::single_job<Request>>(std::move(s)));
    }
    return download(as_pool(self_obj), jobs, call.slots[2], pool::part_schema<Request>);
  });
}

// quotes(markets, codes, batch, progress)
PyObject* pool_quotes(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    call_args call;
    if (!bind_bulk(call, &bulk_params::pool_quotes, args, nargs, kwnames)) return nullptr;
    std::vector<pool::security_id> securities;
    long long batch = 0;
    if (!securities_of(call, securities) ||
        !call.integer(2, 1, static_cast<long long>(protocol::k_max_quote_entries), batch)) {
      return nullptr;
    }
    const auto step = static_cast<std::size_t>(batch);
    std::vector<std::unique_ptr<pool::quotes_job>> jobs;
    for (std::size_t i = 0; i < securities.size(); i += step) {
      const std::size_t end = std::min<std::size_t>(i + step, securities.size());
      std::vector<pool::security_id> part(std::make_move_iterator(securities.begin() + static_cast<std::ptrdiff_t>(i)),
                                          std::make_move_iterator(securities.begin() + static_cast<std::ptrdiff_t>(end)));
      jobs.push_back(std::make_unique<pool::quotes_job>(std::move(part), i));
    }
    return download_quotes(as_pool(self_obj), std::move(jobs), call.slots[3], securities.size());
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
PyObject* pool_cancel(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
  auto* self = as_pool(self_obj);
  call_args call;
  if (!bind_bulk(call, &bulk_params::pool_cancel, args, nargs, kwnames)) return nullptr;
  const unsigned long thread = PyLong_AsUnsignedLong(call.slots[0]);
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
    call_args call;
    if (!bind_bulk(call, &bulk_params::pool_new, args, kwargs)) return nullptr;
    long long connections = 0, retries = 0;
    if (!call.integer(1, 1, static_cast<long long>(pool::k_max_connections), connections) ||
        !call.integer(2, 0, pool::k_max_retries, retries)) {
      return nullptr;
    }
    PyObject* list = call.slots[0];
    if (!PyList_Check(list)) {
      PyErr_SetString(PyExc_TypeError, "servers must be a list of (ip, port) pairs");
      return nullptr;
    }
    std::vector<pool::server_address> servers;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      PyObject* item = PyList_GET_ITEM(list, i);
      if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
        PyErr_SetString(PyExc_TypeError, "servers must be a list of (ip, port) pairs");
        return nullptr;
      }
      std::string_view ip;
      long long port = 0;
      if (!to_str(PyTuple_GET_ITEM(item, 0), ip)) return nullptr;
      if (!to_int_in(PyTuple_GET_ITEM(item, 1), "port", 0,
                     k_max_port, port)) {
        return nullptr;
      }
      servers.push_back({std::string(ip), static_cast<std::uint16_t>(port)});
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
     METH_FASTCALL | METH_KEYWORDS,
     "bars(markets, codes, category, offset, count, page, starts, end, progress)\n--\n\n"
     "Every security's bars in one Table."},
    {"transactions",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void*>(pool_paged<protocol::transactions_request>)),
     METH_FASTCALL | METH_KEYWORDS,
     "transactions(markets, codes, start, count, page, progress)\n--\n\n"
     "Every security's ticks in one Table."},
    {"quotes", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(pool_quotes)),
     METH_FASTCALL | METH_KEYWORDS,
     "quotes(markets, codes, batch, progress)\n--\n\nQuotes in batches, in one Table."},
    {"xdxr",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void*>(pool_single<protocol::xdxr_request>)),
     METH_FASTCALL | METH_KEYWORDS,
     "xdxr(markets, codes, progress)\n--\n\nEvery security's events in one Table."},
    {"finance",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void*>(pool_single<protocol::finance_request>)),
     METH_FASTCALL | METH_KEYWORDS,
     "finance(markets, codes, progress)\n--\n\nEvery security's finance summary in one Table."},
    {"close", pool_close, METH_NOARGS, "Closes every connection."},
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(pool_cancel)),
     METH_FASTCALL | METH_KEYWORDS,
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
  // The module holds the type's one reference.
  py_ref type{PyType_FromSpec(&pool_spec)};
  return type && PyModule_AddObjectRef(module, "ConnectionPool", type.get()) == 0;
}

}  // namespace pelqo::module
