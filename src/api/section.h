// The area tree: areas nest under one root and every known device hangs in
// one area. Devices enter the tree by themselves through the configuration
// queue; the console edits the areas.
#pragma once

#include "common/result.h"
#include "model/records.h"

#include <boost/json/array.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kor::api {

inline constexpr const char* kNoDatabase = "数据库无法连接";

// Starts the five workers that file new and renamed devices into the tree,
// then makes sure the root exists.
Status InitSection();

// Each fails with the text to show; every failure is the server's (HTTP 500).
Status NewSection(const std::string& pid, const std::string& name);
Status RenameSection(const std::string& id, const std::string& name);
Status MoveSections(const std::vector<std::string>& ids, const std::string& pid);
Status DeleteSections(const std::vector<std::string>& ids);

// The set of device ids a caller may see; nothing means every device.
using DeviceFilter = std::optional<std::set<std::string>>;

// [root] with only areas below it.
Result<boost::json::array> SectionDirTree();
// [node] with the areas and the allowed devices below it.
Result<boost::json::array> SectionTree(const std::string& id, const DeviceFilter& allowed);
// The allowed devices below the node (itself included) whose name or id contains `search`.
Result<std::vector<model::Section>> SectionDevices(const std::string& id, const std::string& search,
                                                   const DeviceFilter& allowed);

}  // namespace kor::api
