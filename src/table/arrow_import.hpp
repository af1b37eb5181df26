// Arrow C stream import: any producer's record batches (pyarrow, polars, a
// pelqo.Table of another process) as one native table.
#pragma once

#include "table/arrow_abi.hpp"
#include "table/table.hpp"

namespace pelqo::table {

// Reads every batch of `stream` into one table and releases the stream.
// Batches are joined in order; a stream of one batch lends the table its
// columns in place where it can (table/arrow_gather.hpp: lend_column; the
// table then holds the batch until those columns go), the rest is copied. The column types are those a
// table holds (Arrow formats C S I i l g tdD tss: u tts U); strings whose
// batches hold more text together than 32-bit offsets reach become large
// strings. Any other type is a value error naming the column.
// Null slots hold 0 (times: their null marker). The copies are the gather's
// (table/arrow_gather.hpp), of every row of every batch.
result<table> import_stream(ArrowArrayStream* stream) noexcept;

}  // namespace pelqo::table
