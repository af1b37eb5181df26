"""Leaks one table of the extension's memory on purpose, for
tools/sanitized_tests.sh to check that the leak report of the sanitized run
names it (a report that could not see it would pass every run).

The table is read from a small bar file; a view of one of its buffers (the
pickle's out-of-band kind, an object the cyclic collector does not track)
keeps it alive and is given one reference too many. At exit the view is
unreachable and never freed, and so are the table's native columns."""

import ctypes
import gc
import os
import pickle
import struct
import tempfile

import pelqo

DAY = struct.Struct("<5IfI4x")

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "sz000001.day")
    with open(path, "wb") as f:
        f.write(DAY.pack(20240315, 1045, 1300, 1200, 1250, 0.1, 123400) * 100)
    table = pelqo.read_bars([path], kind="day")

_, (_, _, buffers, _) = table.__reduce_ex__(5)
view = memoryview(buffers[0][0]).obj
assert type(view).__name__ == "TableBuffer" and not gc.is_tracked(view), type(view)
ctypes.pythonapi.Py_IncRef(ctypes.py_object(view))
del view, buffers, table
