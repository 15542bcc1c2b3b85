// Tar archives built byte by byte, for inputs the parsers must survive:
// ustar headers with correct (or deliberately wrong) checksums, GNU long-name
// records, pax records and base-256 sizes.
#pragma once

#include <cstdint>
#include <string>

namespace xrbfuzz {

// One header block.  size goes into the size field in octal, or in base-256
// when base256 is set; the checksum is computed unless badChecksum.
std::string tarHeader(const std::string& name, uint64_t size, char type = '0', bool base256 = false,
                      bool badChecksum = false, const std::string& linkName = "");
// Data padded to whole blocks.
std::string tarPadded(const std::string& data);
// A header and its padded data.
std::string tarMember(const std::string& name, const std::string& data, char type = '0');
// A GNU long-name record ("././@LongLink", type 'L') for name.
std::string tarLongName(const std::string& name);
// A pax extended record (type 'x') with "path=name".
std::string tarPaxPath(const std::string& name);
// Two zero blocks.
std::string tarEnd();

} // namespace xrbfuzz
