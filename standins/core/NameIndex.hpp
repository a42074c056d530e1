#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tavrin::standins::core {

// Names to small numbers in one flat array, for the thousands of proxy and group names of a
// configuration that are looked up on every reload: no node per name, no copy of a name. The
// names are views the caller keeps alive as long as the index.
class NameIndex {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    void reserve(std::size_t count) {
        std::size_t capacity = 16;
        while (capacity < count * 2) capacity *= 2;
        if (capacity > slots_.size()) rehash(capacity);
    }
    // Adds `name` with `value`; false, and nothing changed, when the name is there already.
    bool insert(std::string_view name, std::uint32_t value) {
        if ((count_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
        const auto hash = hashOf(name);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.value == kNone) {
                slot = {name.data(), static_cast<std::uint32_t>(name.size()), hash, value};
                ++count_;
                return true;
            }
            if (slot.matches(name, hash)) return false;
        }
    }
    std::uint32_t find(std::string_view name) const {
        if (slots_.empty()) return kNone;
        const auto hash = hashOf(name);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.value == kNone) return kNone;
            if (slot.matches(name, hash)) return slot.value;
        }
    }
    bool contains(std::string_view name) const { return find(name) != kNone; }
    std::size_t size() const { return count_; }

private:
    struct Slot {
        const char* data = nullptr;
        std::uint32_t size = 0;
        std::uint32_t hash = 0;
        std::uint32_t value = kNone;
        bool matches(std::string_view name, std::uint32_t otherHash) const {
            return hash == otherHash && size == name.size() &&
                   (size == 0 || std::memcmp(data, name.data(), size) == 0);
        }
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
        std::uint64_t tail = 0;
        if (i < name.size()) std::memcpy(&tail, name.data() + i, name.size() - i);
        h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 29;
        return static_cast<std::uint32_t>(h ^ (h >> 32));
    }

    void rehash(std::size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        mask_ = capacity - 1;
        for (const Slot& slot : old) {
            if (slot.value == kNone) continue;
            std::size_t i = slot.hash & mask_;
            while (slots_[i].value != kNone) i = (i + 1) & mask_;
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
    std::size_t mask_ = 0;
};

}  // namespace tavrin::standins::core
