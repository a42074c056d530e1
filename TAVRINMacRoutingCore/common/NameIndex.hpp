#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tavrin {

// Names to small numbers in one flat array, for the thousands of node, proxy and group names
// looked up on every reload: no node per name, no copy of a name. The names are views the
// caller keeps alive as long as the index.
class NameIndex {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    void reserve(std::size_t count) {
        names_.reserve(count);
        values_.reserve(count);
        std::size_t capacity = 16;
        while (capacity * 2 < count * 3) capacity *= 2;
        if (capacity > slots_.size()) rehash(capacity);
    }
    // Adds `name` with `value`; false, and nothing changed, when the name is there already.
    bool insert(std::string_view name, std::uint32_t value) {
        if ((names_.size() + 1) * 3 > slots_.size() * 2) {
            rehash(slots_.empty() ? 16 : slots_.size() * 2);
        }
        const auto hash = hashOf(name);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.entry == kNone) {
                slot = {hash, static_cast<std::uint32_t>(names_.size())};
                names_.push_back(name);
                values_.push_back(value);
                return true;
            }
            if (slot.hash == hash && names_[slot.entry] == name) return false;
        }
    }
    std::uint32_t find(std::string_view name) const {
        if (slots_.empty()) return kNone;
        const auto hash = hashOf(name);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.entry == kNone) return kNone;
            if (slot.hash == hash && names_[slot.entry] == name) return values_[slot.entry];
        }
    }
    bool contains(std::string_view name) const { return find(name) != kNone; }
    std::size_t size() const { return names_.size(); }

private:
    // Eight bytes a slot, so that probing stays in cache; the names are compared only when
    // the hashes agree.
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t entry = kNone;
    };

    // Eight bytes at a time, mixed by multiplication: names are short and many.
    static std::uint32_t hashOf(std::string_view name) {
        std::uint64_t h = 0x9E3779B97F4A7C15ull ^ name.size();
        std::size_t i = 0;
        for (; i + 8 <= name.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, name.data() + i, 8);
            h = (h ^ word) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        // The last bytes in one fixed-size load (overlapping the last word) where the name has
        // eight; a copy of variable length is a call and a stall.
        std::uint64_t tail = 0;
        if (name.size() >= 8) {
            if (i < name.size()) std::memcpy(&tail, name.data() + name.size() - 8, 8);
        } else {
            for (std::size_t k = 0; k < name.size(); ++k) {
                tail |= std::uint64_t{static_cast<unsigned char>(name[k])} << (8 * k);
            }
        }
        h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 29;
        return static_cast<std::uint32_t>(h ^ (h >> 32));
    }

    void rehash(std::size_t capacity) {
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        for (std::uint32_t entry = 0; entry < names_.size(); ++entry) {
            const auto hash = hashOf(names_[entry]);
            std::size_t i = hash & mask_;
            while (slots_[i].entry != kNone) i = (i + 1) & mask_;
            slots_[i] = {hash, entry};
        }
    }

    std::vector<Slot> slots_;
    std::vector<std::string_view> names_;
    std::vector<std::uint32_t> values_;
    std::size_t mask_ = 0;
};

}  // namespace tavrin
