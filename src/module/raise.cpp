// Engine errors to Python exceptions: the fixed classes, the OS-error kind
// table and the internal-fault exception. Nothing else picks a class.
#include "module/raise.hpp"

#include <cerrno>
#include <new>

#include "module/shared.hpp"

namespace pelqo::module {

namespace {

PyObject* class_for_errno(int err) noexcept {
  switch (err) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EPERM:
    case EACCES: return PyExc_PermissionError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    case EPIPE: return PyExc_BrokenPipeError;
    case EEXIST: return PyExc_FileExistsError;
    case EAGAIN:  // also what a send or receive reports when its deadline passes
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return PyExc_BlockingIOError;
    case ENOTDIR: return PyExc_NotADirectoryError;
    case EISDIR: return PyExc_IsADirectoryError;
    case ETIMEDOUT: return PyExc_TimeoutError;
    case EINTR: return PyExc_InterruptedError;
    case ENOMEM: return PyExc_MemoryError;
    default: return PyExc_OSError;
  }
}

PyObject* class_for_fixed(error_class c) noexcept {
  switch (c) {
    case error_class::connection_error: return PyExc_ConnectionError;
    case error_class::value_error: return PyExc_ValueError;
    case error_class::file_not_found: return PyExc_FileNotFoundError;
    case error_class::os_error: break;
  }
  return PyExc_OSError;
}

// Raises cls(message) with the message as the single argument, so that
// OSError subclasses keep errno None.
PyObject* raise_with_message(PyObject* cls, const std::string& message) noexcept {
  py_ref text{PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                   "replace")};
  if (!text) return nullptr;
  PyErr_SetObject(cls, text.get());
  return nullptr;
}

}  // namespace

PyObject* raise_engine_error(const engine_error& e) noexcept {
  switch (e.what) {
    case engine_error::kind::fixed: return raise_with_message(class_for_fixed(e.cls), e.message);
    case engine_error::kind::os:
      return raise_with_message(e.os_errno ? class_for_errno(e.os_errno) : PyExc_OSError,
                                e.message);
    case engine_error::kind::panic: return raise_panic(e.message.c_str());
    case engine_error::kind::aborted:
      // The check that aborted set the exception; keep it.
      if (PyErr_Occurred()) return nullptr;
      return raise_with_message(PyExc_InterruptedError, e.message);
  }
  return raise_panic("unknown engine error");
}

PyObject* raise_panic(const char* message) noexcept {
  PyErr_SetString(shared_objects().panic_exception, message);
  return nullptr;
}

PyObject* raise_no_memory() noexcept { return PyErr_NoMemory(); }

PyObject* make_panic_class() noexcept {
  return PyErr_NewExceptionWithDoc(
      "pelqo._core.PanicException",
      "An internal fault of the native core, raised instead of ending the process.",
      PyExc_BaseException, nullptr);
}

}  // namespace pelqo::module
