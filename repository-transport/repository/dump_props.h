// A dump's props file read as data: bounded in size and line length, its
// lines judged by their keys.  The store keeps a handful of short
// properties there (owner, owner type, GUID, object id, size, full or part,
// the owners that hid the dump, the dump result value); any other key is
// none of its own and is ignored, never read as an item of the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orlax {

class IRepository;

// A sound props file holds a few lines of names and GUIDs.
constexpr std::size_t kMaxPropsBytes = 64 * 1024;
constexpr std::size_t kMaxPropsLineBytes = 4096;

// Whether line is "<key>_<value>" of a key the store keeps in props.
bool IsStoredProperty(const std::string& line);

// A signed 64-bit decimal with blanks allowed around it and after its sign.
bool ParsePropsSize(const std::string& text, int64_t& size);

// The lines of the props file at path, in file order (a final line end is
// tolerated), read through the repository with the bounds above.  A missing
// file gives no lines when missingIsEmpty; a file over the bounds, or a
// line that is no "<key>_<value>", raises RepositoryException code 0
// "Dump properties file <path> is damaged: ...".
std::vector<std::string> ReadPropsLines(IRepository& repository, const std::string& path, bool missingIsEmpty);

// Why the props file at path, as it came with a dump from outside, is no
// props file of a sound dump ("" when it is, or when there is none): it is
// damaged, gives a property twice (owners that hid the dump aside), or a
// size that is no count of bytes.
std::string RefusalOfForeignProps(IRepository& repository, const std::string& path);

// RepositoryException code 2 "Dump has wrong format. ..." for the first
// props file among imported (paths relative to dir) that
// RefusalOfForeignProps refuses.
void CheckImportedProps(IRepository& repository, const std::string& dir, const std::vector<std::string>& imported);

} // namespace orlax
