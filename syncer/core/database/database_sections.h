// Where Database::ResolveSection finds a section's neighbours: the sections
// of one document in reading order, by position and by id. One source reads
// the stored document; the other a list of sections held in memory, such as
// the snippet of a message's annotation.
//
// A source belongs to the thread that resolves with it, and what it points at
// must outlive it and stay unchanged meanwhile.
#ifndef SYNCER_CORE_DATABASE_SECTIONS_H_
#define SYNCER_CORE_DATABASE_SECTIONS_H_

#include <map>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_field.h>

#include "syncer.pb.h"

namespace syncer {

class Database;

class SectionsResolveDataSource {
 public:
  // Copies the section with this id into `out`; false when there is none.
  virtual bool LoadSection(const std::string& id, google::protobuf::Message* out) const = 0;
  // The id at a position of the reading order; empty for a position outside
  // it, which then loads nothing.
  virtual const std::string& SectionIdAt(int index) const = 0;
  // The position of the id; -1 when it is not in the list.
  virtual int IndexOf(const std::string& id) const = 0;
  virtual int SectionCount() const = 0;

 protected:
  // Never deleted through this interface.
  ~SectionsResolveDataSource() = default;
};

// The stored sections of a document: their ids in reading order and the
// position of each id, read through the database (Database::LoadObject).
class DatabaseSectionsResolveDataSource final : public SectionsResolveDataSource {
 public:
  DatabaseSectionsResolveDataSource(Database* database, const std::vector<std::string>* ids,
                                    const std::map<std::string, int>* positions)
      : database_(database), ids_(ids), positions_(positions) {}

  bool LoadSection(const std::string& id, google::protobuf::Message* out) const override;
  const std::string& SectionIdAt(int index) const override;
  int IndexOf(const std::string& id) const override;
  int SectionCount() const override { return static_cast<int>(ids_->size()); }

 private:
  Database* const database_;
  const std::vector<std::string>* const ids_;
  const std::map<std::string, int>* const positions_;
};

// A list of sections in memory, in reading order; a repeated id is found at
// its first position.
class MessageAnnotationSectionsResolveDataSource final : public SectionsResolveDataSource {
 public:
  explicit MessageAnnotationSectionsResolveDataSource(const google::protobuf::RepeatedPtrField<Section>* sections)
      : sections_(sections) {}

  bool LoadSection(const std::string& id, google::protobuf::Message* out) const override;
  const std::string& SectionIdAt(int index) const override;
  int IndexOf(const std::string& id) const override;
  int SectionCount() const override { return sections_->size(); }

 private:
  const google::protobuf::RepeatedPtrField<Section>* const sections_;
};

}  // namespace syncer

#endif  // SYNCER_CORE_DATABASE_SECTIONS_H_
