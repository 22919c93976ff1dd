/*
 * Keeps the area tree in the section collection: area nodes of type "section" and device nodes of
 * type "device", each pointing to its parent through pid, with the root having an empty id. Each
 * public call opens a session, reads the whole collection or only its areas into a Tree, and works
 * on that copy. Walk descends breadth first, and AreaNode with Children builds nested JSON. Moves
 * and deletes are checked in memory, then applied to the store as multi-document updates. Devices
 * arrive on the configuration bus, where detached workers started once by InitSection upsert each
 * entry.
 */
#include "api/section.h"

#include "common/bus.h"
#include "common/work_list.h"
#include "db/store.h"

#include <algorithm>
#include <map>
#include <thread>
#include <unordered_set>

namespace kor::api {
namespace {

namespace json = boost::json;

// The number of detached threads that drain the configuration channel.
constexpr int kConfigWorkers = 5;
const char* const kSection = model::kSectionCollection;

bool IsArea(const model::Section& node) { return node.Type == "section"; }
bool IsDevice(const model::Section& node) { return node.Type == "device"; }

// A missing session becomes the fixed no-database text rather than the store's own error.
Result<std::unique_ptr<db::Session>> Session() {
    auto session = db::GetSession();
    if (!session) return Error{kNoDatabase};
    return std::move(*session);
}

json::array IdList(const std::vector<std::string>& ids) { return json::array(ids.begin(), ids.end()); }

// The nodes of one read, by id and by parent, children in the order the store returned them.
struct Tree {
    // byId owns the nodes and children holds pointers into it; map elements never move, even when
    // the Tree is moved out of Read, so the pointers stay valid.
    std::map<std::string, model::Section> byId;
    std::map<std::string, std::vector<const model::Section*>> children;

    static Result<Tree> Read(db::Session& session, const db::Document& filter) {
        auto documents = session.Find(kSection, filter);
        if (!documents) return Error{documents.error()};
        Tree tree;
        std::vector<std::string> order;
        for (const auto& document : *documents) {
            auto node = model::FromDocument<model::Section>(document);
            if (!node) return Error{node.error()};
            order.push_back(node->Id);
            // insert_or_assign means that a repeated id keeps the fields of the later document.
            tree.byId.insert_or_assign(node->Id, std::move(*node));
        }
        for (const auto& id : order) {
            const model::Section& node = tree.byId.at(id);
            // The root, with its empty id, is left out as a child, so it never appears under
            // itself even though its pid is also empty.
            if (!id.empty()) tree.children[node.Pid].push_back(&node);
        }
        return tree;
    }

    const model::Section* Find(const std::string& id) const {
        auto found = byId.find(id);
        return found == byId.end() ? nullptr : &found->second;
    }

    // Breadth-first from the start nodes (themselves included); each node is visited once.
    template <class Visit>
    void Walk(const std::vector<const model::Section*>& start, Visit visit) const {
        WorkList<const model::Section*> pending;
        std::unordered_set<std::string> seen;
        for (const auto* node : start) pending.Push(node);
        while (auto node = pending.Pop()) {
            // The seen set stops nodes from being visited again and stops cycles in a damaged
            // tree.
            if (!seen.insert((*node)->Id).second) continue;
            visit(**node);
            if (auto below = children.find((*node)->Id); below != children.end())
                for (const auto* child : below->second) pending.Push(child);
        }
    }

    json::object AreaNode(const model::Section& node, const DeviceFilter& allowed) const {
        std::unordered_set<std::string> path;
        // path holds the areas of the current descent, so Children can refuse to recurse into an
        // ancestor.
        return AreaNode(node, allowed, path);
    }

private:
    json::object AreaNode(const model::Section& node, const DeviceFilter& allowed,
                          std::unordered_set<std::string>& path) const {
        path.insert(node.Id);
        json::object out{{"children", Children(node.Id, allowed, path)},
                         {"id", node.Id},
                         {"name", node.Name},
                         {"pid", node.Pid},
                         {"type", node.Type}};
        // Removing the id on the way back keeps path limited to the current ancestors, so checks
        // made for sibling branches stay correct.
        path.erase(node.Id);
        return out;
    }

    // Null for a node without children; areas first, then the rest, each by name.
    json::value Children(const std::string& id, const DeviceFilter& allowed,
                         std::unordered_set<std::string>& path) const {
        auto entry = children.find(id);
        if (entry == children.end()) return nullptr;
        std::vector<std::pair<const model::Section*, json::object>> built;
        for (const auto* child : entry->second) {
            if (IsDevice(*child)) {
                // Devices outside the allowed set are dropped; areas are always kept, even those
                // with no allowed device below them.
                if (allowed && !allowed->contains(child->Id)) continue;
                built.emplace_back(child, json::object{{"id", child->Id},
                                                       {"name", child->Name},
                                                       {"pid", child->Pid},
                                                       {"type", child->Type}});
            } else if (!path.contains(child->Id)) {  // a damaged tree may hold a cycle
                built.emplace_back(child, AreaNode(*child, allowed, path));
            }
        }
        // stable_partition moves areas to the front and returns the boundary, then each half is
        // sorted by name; [device "b", area "z", area "a"] becomes [area "a", area "z", device
        // "b"].
        auto areasFirst = std::stable_partition(built.begin(), built.end(), [](auto& b) { return IsArea(*b.first); });
        auto byName = [](auto& a, auto& b) { return a.first->Name < b.first->Name; };
        std::stable_sort(built.begin(), areasFirst, byName);
        std::stable_sort(areasFirst, built.end(), byName);
        json::array out;
        for (auto& [node, object] : built) out.push_back(std::move(object));
        return out;
    }
};

// Files one device into the tree: a new device under the root, a renamed one where it is.
void FileDevice(const bus::ConfigEntry& entry) {
    // Without a session the entry is dropped with no report, and the worker goes on to the next
    // one.
    auto session = db::GetSession();
    if (!session) return;
    auto field = [&](const char* key) {
        auto found = entry.find(key);
        return found == entry.end() ? std::string() : found->second;
    };
    // Keys missing from the entry read as empty text.
    db::Document set{{"name", field("name")}, {"type", "device"}};
    // Only an "insert" entry sets the parent to the root; other entries keep the stored parent, so
    // a rename leaves the device where it is.
    if (field("type") == "insert") set["pid"] = "";
    (void)(*session)->Upsert(kSection, {{"_id", field("id")}}, set);
}

}  // namespace

Status InitSection() {
    static std::once_flag started;
    // call_once stops repeated InitSection calls from starting more workers; each thread is
    // detached and loops forever on the channel.
    std::call_once(started, [] {
        for (int i = 0; i < kConfigWorkers; ++i)
            std::thread([] {
                for (;;) FileDevice(bus::ConfigChan().pop());
            }).detach();
    });
    auto session = Session();
    if (!session) return Error{session.error()};
    auto roots = (*session)->Count(kSection, {{"_id", ""}});
    if (!roots) return Error{roots.error()};
    // An existing root means there is nothing to do; otherwise the root is inserted with an empty
    // id and pid.
    if (*roots > 0) return {};
    return (*session)->Insert(kSection, {{"_id", ""}, {"pid", ""}, {"name", ""}, {"type", "section"}});
}

Status NewSection(const std::string& pid, const std::string& name) {
    const std::string id = ObjectId::New().Hex();
    auto session = Session();
    if (!session) return Error{session.error()};
    auto parents = (*session)->Count(kSection, {{"_id", pid}});
    if (!parents) return Error{parents.error()};
    if (*parents == 0) return Error{"父分区不存在"};
    return (*session)->Insert(kSection, {{"_id", id}, {"pid", pid}, {"name", name}, {"type", "section"}});
}

Status RenameSection(const std::string& id, const std::string& name) {
    auto session = Session();
    if (!session) return Error{session.error()};
    auto found = (*session)->FindOne(kSection, {{"_id", id}});
    if (!found) return Error{found.error()};
    auto node = model::FromDocument<model::Section>(*found);
    if (!node) return Error{node.error()};
    // Device nodes are refused; only areas can be renamed here.
    if (!IsArea(*node)) return Error{"只能修改分区名"};
    auto updated = (*session)->Update(kSection, {{"_id", id}}, {{"name", name}}, false);
    if (!updated) return Error{updated.error()};
    return {};
}

Status MoveSections(const std::vector<std::string>& ids, const std::string& pid) {
    auto session = Session();
    if (!session) return Error{session.error()};
    auto parent = (*session)->FindOne(kSection, {{"_id", pid}, {"type", "section"}});
    // A missing parent gives the parent-missing text; other store errors pass through unchanged.
    if (!parent) return Error{parent.error() == db::kNotFound ? "父分区不存在" : parent.error()};
    auto tree = Tree::Read(**session, {});
    if (!tree) return Error{tree.error()};

    std::vector<const model::Section*> areas;
    for (const auto& id : ids) {
        if (id.empty()) return Error{"不能移动根分区"};
        // Unknown ids and devices are not walked for the cycle check, although the update below
        // still moves every listed id.
        if (const auto* node = tree->Find(id); node && IsArea(*node)) areas.push_back(node);
    }
    bool intoItself = false;
    // The walk visits the moved areas and everything below them; meeting pid among them means
    // moving an area under its own descendant, such as its grandchild.
    tree->Walk(areas, [&](const model::Section& node) { intoItself = intoItself || node.Id == pid; });
    if (intoItself) return Error{"操作无效，无法将分区移动到它的子分区"};

    auto moved = (*session)->Update(kSection, {{"_id", {{"$in", IdList(ids)}}}}, {{"pid", pid}}, true);
    if (!moved) return Error{moved.error()};
    return {};
}

Status DeleteSections(const std::vector<std::string>& ids) {
    auto session = Session();
    if (!session) return Error{session.error()};
    auto tree = Tree::Read(**session, {});
    if (!tree) return Error{tree.error()};

    std::vector<const model::Section*> areas;
    for (const auto& id : ids) {
        if (id.empty()) return Error{"不能删除根分区"};
        // Here every node that is not a device counts as an area to delete.
        if (const auto* node = tree->Find(id); node && !IsDevice(*node)) areas.push_back(node);
    }
    // Devices cannot leave the tree: those below the deleted areas move to the root.
    std::vector<std::string> doomed, rescued;
    // Each device visited is kept and each other node, the given areas included, is marked for
    // removal.
    tree->Walk(areas, [&](const model::Section& node) { (IsDevice(node) ? rescued : doomed).push_back(node.Id); });
    if (!rescued.empty()) {
        // Devices move to the root before anything is removed, so a failed removal leaves them at
        // the root and the areas in place.
        auto moved = (*session)->Update(kSection, {{"_id", {{"$in", IdList(rescued)}}}}, {{"pid", ""}}, true);
        if (!moved) return Error{moved.error()};
    }
    // When no listed id is a known area there is nothing to remove.
    if (doomed.empty()) return {};
    auto removed = (*session)->Remove(kSection, {{"_id", {{"$in", IdList(doomed)}}}}, true);
    if (!removed) return Error{removed.error()};
    return {};
}

Result<json::array> SectionDirTree() {
    auto session = Session();
    if (!session) return Error{session.error()};
    // Only areas are read, so no devices reach AreaNode and the empty filter has nothing to
    // exclude.
    auto tree = Tree::Read(**session, {{"type", "section"}});
    if (!tree) return Error{tree.error()};
    const auto* root = tree->Find("");
    // Without a root node the stored tree is broken.
    if (!root) return Error{"分区结构被破坏，请联系管理员解决"};
    return json::array{tree->AreaNode(*root, std::nullopt)};
}

Result<json::array> SectionTree(const std::string& id, const DeviceFilter& allowed) {
    auto session = Session();
    if (!session) return Error{session.error()};
    auto tree = Tree::Read(**session, {});
    if (!tree) return Error{tree.error()};
    const auto* node = tree->Find(id);
    if (!node) return Error{"分区不存在"};
    // The result is a one-element array holding the node with its nested areas and allowed
    // devices.
    return json::array{tree->AreaNode(*node, allowed)};
}

Result<std::vector<model::Section>> SectionDevices(const std::string& id, const std::string& search,
                                                   const DeviceFilter& allowed) {
    auto session = Session();
    if (!session) return Error{session.error()};
    auto tree = Tree::Read(**session, {});
    if (!tree) return Error{tree.error()};
    std::vector<model::Section> devices;
    const auto* start = tree->Find(id);
    // An unknown start node gives an empty list, not an error.
    if (!start) return devices;
    tree->Walk({start}, [&](const model::Section& node) {
        if (!IsDevice(node) || (allowed && !allowed->contains(node.Id))) return;
        // An empty search matches everything, because find("") returns 0.
        if (node.Name.find(search) != std::string::npos || node.Id.find(search) != std::string::npos)
            devices.push_back(node);
    });
    return devices;
}

}  // namespace kor::api
