// The store of WriteFixture with a recording network delegate registered, and
// the helpers the tests of server payloads, upload replies, editor sections,
// tombstones and root listings share: threads and sections made in a few
// words, the stored copy of an object, what the page is told of a change
// record, and the chunk of a table row.
#ifndef TESTING_PAYLOAD_FIXTURE_H_
#define TESTING_PAYLOAD_FIXTURE_H_

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>
#include <gtest/gtest.h>
#include <leveldb/write_batch.h>

#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "testing/fake_network_delegate.h"
#include "testing/write_fixture.h"

namespace syncer::testing {

class PayloadFixture : public WriteFixture {
 protected:
  PayloadFixture() { storage_.set_network_delegate(&delegate_); }

  // A server copy: its own root, and a part checksum the sequence tells
  // apart.
  static Thread MakeThread(const std::string& id, int64_t sequence, const std::string& title) {
    Thread thread;
    thread.set_id(id);
    thread.set_sequence(sequence);
    thread.set_root_id(id);
    thread.set_part_checksum(1000 + sequence);
    thread.set_title(title);
    return thread;
  }
  static Section MakeSection(const std::string& id, const std::string& thread_id, int64_t sequence) {
    Section section;
    section.set_id(id);
    section.set_sequence(sequence);
    section.set_root_id(thread_id);
    section.set_thread_id(thread_id);
    section.set_part_checksum(2000 + sequence);
    return section;
  }
  // A cell of the row and column sections, by its two parents.
  static Section MakeCell(const std::string& row_id, const std::string& column_id, int64_t sequence,
                          const std::string& text) {
    Section cell;
    cell.set_id("s:" + row_id + ";" + column_id);
    cell.set_sequence(sequence);
    cell.mutable_parents()->add_ids(row_id);
    cell.mutable_parents()->add_ids(column_id);
    cell.set_alt_rtml(text);
    return cell;
  }

  void CommitBatch(leveldb::WriteBatch* batch) { ASSERT_TRUE(test_.db()->Write(db::WriteOptions(), batch).ok()); }

  // The stored copy, following a temporary id to its server id; empty when
  // nothing is stored.
  template <typename T>
  T Stored(const std::string& id) {
    T object;
    if (!storage_.Read(id, &object, true)) object.Clear();
    return object;
  }
  // The stored chunk of a row; empty when there is none.
  CellChunk StoredChunk(const std::string& thread_id, const std::string& row_id) {
    CellChunk chunk;
    if (!storage_.ReadChunk(&chunk, false, thread_id, row_id)) chunk.Clear();
    return chunk;
  }
  // The cell of the column in a stored chunk; empty when there is none.
  static Section CellOf(const CellChunk& chunk, const std::string& column_id) {
    for (const CellChunk_Row& row : chunk.rows()) {
      for (const CellChunk_Cell& cell : row.cells()) {
        if (cell.col_id() == column_id) return cell.cell_section();
      }
    }
    return Section();
  }

  // What the page is told, with the ids of every list.
  static ChangesData Told(const Changes& changes) {
    ChangesData data;
    changes.Serialize(&data, false);
    return data;
  }
  static std::vector<std::string> ToldIds(const Changes& changes) {
    const ChangesData data = Told(changes);
    return std::vector<std::string>(data.ids().begin(), data.ids().end());
  }
  // The changed rows the page is told of, as "document/container/row".
  static std::vector<std::string> ToldRows(const Changes& changes) {
    std::vector<std::string> rows;
    const ChangesData data = Told(changes);
    for (const auto& cells : data.cell_sections()) {
      for (const auto& row : cells.changed_rows()) {
        rows.push_back(cells.document_id() + "/" + cells.container_id() + "/" + row.row_id());
      }
    }
    return rows;
  }
  static std::vector<int> List(const google::protobuf::RepeatedField<int32_t>& numbers) {
    return std::vector<int>(numbers.begin(), numbers.end());
  }

  FakeNetworkDelegate delegate_;
};

}  // namespace syncer::testing

#endif  // TESTING_PAYLOAD_FIXTURE_H_
