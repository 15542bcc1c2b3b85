// Names a walk of a repository passes over: the repository's own temporary
// names (the run directories of imports and exports, files written under a
// passing name, deletion markers, a sync's staging), which never hold a dump
// of their own, and the later volumes of a packed dump, which are read only
// with their first volume.
#pragma once

#include <string>

namespace orlax {

// Whether a directory entry named name is one of the repository's temporary
// names: "repo_transport_tmp_..." and "sync_staging_..." (files and run
// directories with whatever they hold), a hidden part file
// ".<name>.part.<...>" and a deletion marker ".<dump>.deleting.<mark>".
bool IsRepositoryTemporaryName(const std::string& name);

// Whether name is a packed dump's later volume ("<first volume's name><N>"):
// a dump name that ends in a digit, where a first volume ends in ".tar" or
// ".tgz".
bool IsLaterVolumeName(const std::string& name);

} // namespace orlax
