// Object ids: the forms an id takes, the type each form decodes to, and the
// making of new ids.
//
// An 11-character server id carries its type letter at index 4 when index 3 is
// 'A' or '9'. Temporary ids begin with "temp:" and carry the letter at index 5.
// Cell sections are "s:" or "temp:s:" + row id + ";" + column id; new sections
// begin with "temp:C:"; "navigation:" ids are never stored; CRM records and
// their views use "kr:", "kr-v:" and "krd-v:". An id of no known form decodes
// to 95, which is no value of proto.id.Type.
//
// Every function is static and stateless; any thread may call any of them.
// Ids come from the server and the page, so every function accepts any bytes.
#ifndef SYNCER_CORE_ID_H_
#define SYNCER_CORE_ID_H_

#include <set>
#include <string>
#include <vector>

#include <leveldb/slice.h>

#include "id.pb.h"

namespace syncer {

class ID {
 public:
  // What an id of no known form, or a byte that is no letter, decodes to.
  static constexpr proto::id::Type kNoType = static_cast<proto::id::Type>(95);

  static proto::id::Type Type(const leveldb::Slice& id);

  static bool IsCellSectionId(const leveldb::Slice& id);
  static bool HasTempCellSectionPrefix(const leveldb::Slice& id);
  static bool IsTempId(const leveldb::Slice& id);
  static bool IsNewSectionId(const leveldb::Slice& id);
  static bool IsNavigationId(const leveldb::Slice& id);
  static bool IsKestraneRecordSyncerId(const leveldb::Slice& id);
  static bool IsMessageId(const leveldb::Slice& id);
  // The id decodes to a declared type.
  static bool IsValid(const leveldb::Slice& id);
  // A temporary id whose letter names a declared type.
  static bool IsValidTempId(const leveldb::Slice& id);

  // "kr-v:" + org id + "/" + record id + "/" + user id [+ "/" + thread id]:
  // the parts found, 0 to 4.
  static std::vector<std::string> parseKestraneRecordViewSyncerId(const std::string& id);
  static bool IsKRVId(const leveldb::Slice& id);
  // "krd-v:" + parts joined by '/': the parts.
  static std::vector<std::string> parseKRDVId(const std::string& id);
  static bool IsKRDVId(const leveldb::Slice& id);
  // DESCRIBE_VIEW for three parts, DESCRIBE_LAYOUTS_VIEW for anything else.
  static proto::id::Type GetKRDVIdType(const leveldb::Slice& id);

  // The row id of a cell-section id: from the prefix ("s:" or "temp:s:") to
  // the first ';' or the end. Empty for an id shorter than the prefix.
  static std::string GetRowId(const std::string& id);
  // The text after the first ';'; an id without ';' is returned whole.
  static std::string GetColId(const std::string& id);

  // 'A'-'Z' 0-25, 'a'-'z' 26-51, '0'-'9' 52-61, anything else 95.
  static proto::id::Type TypeFromChar(char letter);
  // The letter of a type below 62; any other type stops the process.
  static char CharFromType(proto::id::Type type);

  // "temp:", the type's letter and 31 random lowercase hex digits.
  static std::string NewTempId(proto::id::Type type);
  // "temp:A:" + code + 32 random lowercase hex digits.
  static std::string NewTempThreadId(const std::string& code);
  // An 11-character server-form id: the prefix's first four characters (or
  // three random letters and 'A'), the type's letter, 'A', five random letters.
  static std::string NewId(proto::id::Type type, const std::string& prefix);

  // The object types that live under a root of the given id's type.
  static std::set<proto::id::Type> GetRootFamilyTypes(const std::string& root_id);
};

}  // namespace syncer

#endif  // SYNCER_CORE_ID_H_
