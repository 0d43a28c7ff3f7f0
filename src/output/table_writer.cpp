// The table lines: the two serial fields and the value edited into each line, on the
// threads; the lines handed to the table file in order, in large writes, on the calling thread.
#include "output/table_writer.h"

#include <algorithm>
#include <cstring>

#include "base/workers.h"
#include "output/fast_edit.h"
#include "output/numeric_edit.h"

namespace segdrms {

namespace {

// Edits a square table of values into fixed-width lines and writes them in row order. table_lines
// makes the serial fields once in prepare, and edit then only reads them, so tasks on several
// threads can share one object. write_table cuts the rows into pieces and gives a table_work to
// run_pipeline: each task edits one row into its piece's text slot, and hand_on writes a finished
// piece and keeps its fault for written.
constexpr int k_serial_width = 6;

}  // namespace

fault table_lines::prepare(int n) noexcept {
  n_ = n;
  // Slot 0 of the n + 1 stays unset, so that the field of serial m starts at m * 6; edit must be
  // given rows from 1 on.
  serials_ = obtain<char>(static_cast<std::size_t>(n + 1) * k_serial_width);
  if (!serials_) return k_no_storage;
  for (int m = 1; m <= n; ++m) edit_integer(m, k_serial_width, serials_.get() + m * k_serial_width);
  return {};
}

void table_lines::edit(int first_row, int rows, const double* values, std::ptrdiff_t row_stride,
                       char* text) const noexcept {
  const char* serial = serials_.get();
  for (int r = 0; r < rows; ++r) {
    const char* row_serial = serial + (first_row + r) * k_serial_width;
    const double* row = values + r * row_stride;
    for (int j = 1; j <= n_; ++j) {
      std::memcpy(text, row_serial, k_serial_width);
      std::memcpy(text + k_serial_width, serial + j * k_serial_width, k_serial_width);
      // The value fills the 12 characters after both serials: 6 + 6 + 12 and the line feed make
      // the 25 of k_table_line.
      write_table_value(row[j - 1], text + 2 * k_serial_width);
      text[k_table_line - 1] = '\n';
      text += k_table_line;
    }
  }
}

namespace {

// Pieces of whole rows, each row a task; a slot's text holds one piece.
class table_work final : public pipeline_work {
 public:
  table_work(byte_stream& table, const table_lines& lines, const double* values,
             std::ptrdiff_t row_stride, int n, int piece_rows, char* texts) noexcept
      : table_(table),
        lines_(lines),
        values_(values),
        row_stride_(row_stride),
        n_(n),
        piece_rows_(piece_rows),
        texts_(texts) {}

  static constexpr long k_slots = 3;

  long task_count(long piece) noexcept override { return rows_of(piece); }

  bool run_task(long piece, long r, int) noexcept override {
    // With 168 rows a piece, task 5 of piece 2 is row 341 from 0, which edit takes as serial 342.
    // Tasks of a piece write separate rows of its text, so they need no lock.
    const long row = piece * piece_rows_ + r;  // from 0
    lines_.edit(static_cast<int>(row) + 1, 1, values_ + row * row_stride_, row_stride_,
                text_of(piece) + r * n_ * k_table_line);
    return true;
  }

  bool hand_on(long piece) noexcept override {
    const std::size_t bytes =
        static_cast<std::size_t>(rows_of(piece)) * static_cast<std::size_t>(n_) * k_table_line;
    written_ = write_text(table_, reinterpret_cast<const unsigned char*>(text_of(piece)), bytes,
                          k_table_line);
    return written_.ok();
  }

  fault written() const noexcept { return written_; }

 private:
  long rows_of(long piece) const noexcept {
    return std::min<long>(piece_rows_, n_ - piece * piece_rows_);
  }
  char* text_of(long piece) const noexcept {
    // Piece 4 reuses the text of piece 1, so a piece must be handed on before the one k_slots
    // later is edited; run_pipeline gets the same k_slots for this.
    return texts_ +
           (piece % k_slots) * static_cast<std::ptrdiff_t>(piece_rows_) * n_ * k_table_line;
  }

  byte_stream& table_;
  const table_lines& lines_;
  const double* values_;
  std::ptrdiff_t row_stride_;
  int n_;
  int piece_rows_;
  char* texts_;
  fault written_;
};

}  // namespace

fault write_table(byte_stream& table, const double* values, std::ptrdiff_t row_stride, int n,
                  int threads, std::size_t piece_bytes) noexcept {
  if (n <= 0) return {};
  const std::size_t row_bytes = static_cast<std::size_t>(n) * k_table_line;
  // Rounded up to whole rows and capped at n: for 1000 models a row is 25000 bytes, so 4194304
  // bytes become 168 rows, and the table is five such pieces and a last one of 160 rows.
  const int piece_rows = static_cast<int>(std::min<std::size_t>(
      (piece_bytes + row_bytes - 1) / row_bytes, static_cast<std::size_t>(n)));
  table_lines lines;
  if (fault f = lines.prepare(n); !f.ok()) return f;
  const std::size_t text_bytes = static_cast<std::size_t>(table_work::k_slots) *
                                 static_cast<std::size_t>(piece_rows) * row_bytes;
  heap_array<char> texts = obtain_large<char>(text_bytes);
  if (!texts) return k_no_storage;
  touch_pages(texts.get(), text_bytes, threads);
  if (fault f = begin_write(table); !f.ok()) return f;
  table_work work(table, lines, values, row_stride, n, piece_rows, texts.get());
  const long pieces = (n + piece_rows - 1) / piece_rows;
  if (!run_pipeline(work, pieces, table_work::k_slots, threads)) return k_no_storage;
  return work.written();
}

}  // namespace segdrms
