// The remembered names of large folders. The whole walk numbers clash groups in
// the order of their folded names, each seeing every child's folded name
// and the names given by the groups before it; keeping what each group
// tried tells which groups a change of those names can reach.
#include <algorithm>

#include "index/index_detail.hpp"

namespace tarrow::index_detail {

void FolderNames::setChild(const std::string& key, const std::string* fold, std::vector<std::string>& flipped) {
    auto of = foldOf.find(key);
    if (of != foldOf.end()) {
        if (fold && of->second == *fold) return;
        auto group = byFold.find(of->second);
        std::erase(group->second, key);
        if (group->second.empty()) {
            flipped.push_back(of->second);
            byFold.erase(group);
        }
        foldOf.erase(of);
    }
    if (!fold) return;
    auto& keys = byFold[*fold];
    if (keys.empty()) flipped.push_back(*fold);
    keys.push_back(key);
    foldOf.emplace(key, *fold);
}

bool FolderNames::taken(const std::string& fold, const std::string& group) const {
    if (byFold.count(fold)) return true;
    auto by = generatedBy.find(fold);
    return by != generatedBy.end() && by->second < group;
}

std::vector<std::string> FolderNames::forget(const std::string& group) {
    auto it = clashes.find(group);
    if (it == clashes.end()) return {};
    for (const std::string& f : it->second.generated)
        if (auto by = generatedBy.find(f); by != generatedBy.end() && by->second == group) generatedBy.erase(by);
    for (const std::string& f : it->second.probed)
        if (auto by = probedBy.find(f); by != probedBy.end()) {
            std::erase(by->second, group);
            if (by->second.empty()) probedBy.erase(by);
        }
    std::vector<std::string> given = std::move(it->second.generated);
    clashes.erase(it);
    return given;
}

void FolderNames::keep(const std::string& group, Clash&& clash) {
    if (clash.generated.empty()) return;
    for (const std::string& f : clash.generated) generatedBy.insert_or_assign(f, group);
    for (const std::string& f : clash.probed) probedBy[f].push_back(group);
    clashes.insert_or_assign(group, std::move(clash));
}

}  // namespace tarrow::index_detail
