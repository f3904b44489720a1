#include "4_sim/sim_registry.h"
#include "4_sim/sim_kernel.h"

#include "PrismoraSDK.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace prismora::sim {
namespace {

constexpr size_t kMaxInstruments = 1024;
constexpr unsigned long kMaxHidSerial = 16777215;
constexpr size_t kMaxOceanSerial = 15;

std::string defaultSerial(const SimModel& model, int id) {
    char buf[32];
    if (model.hid()) {
        const unsigned long n =
            (static_cast<unsigned long>(model.row->productId) * 100000ul + static_cast<unsigned long>(id)) %
            (kMaxHidSerial + 1);
        std::snprintf(buf, sizeof buf, "%lu", n);
    } else {
        std::snprintf(buf, sizeof buf, "%s%04d", model.serialPrefix, id % 10000);
    }
    return buf;
}

}  // namespace

bool validSerial(const SimModel& model, const char* serial) {
    if (!serial) return false;
    const size_t n = std::strlen(serial);
    if (model.hid()) {
        if (n == 0 || n > 8) return false;
        for (size_t i = 0; i < n; ++i) {
            if (serial[i] < '0' || serial[i] > '9') return false;
        }
        return std::strtoul(serial, nullptr, 10) <= kMaxHidSerial;
    }
    if (n == 0 || n > kMaxOceanSerial) return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(serial[i]);
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return true;
}

Registry& Registry::instance() {
    static Registry registry;
    return registry;
}

int Registry::attach(uint16_t vendorId, uint16_t productId, const char* serial) {
    const SimModel* model = findModel(vendorId, productId);
    if (!model) return SPEC_ERR_INVALID_ARGUMENT;
    if (serial && !validSerial(*model, serial)) return SPEC_ERR_INVALID_ARGUMENT;
    int id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (instruments_.size() >= kMaxInstruments) return SPEC_ERR_FAILED;
        id = nextId_++;
        std::string text = serial ? std::string(serial) : defaultSerial(*model, id);
        if (model->hid()) {
            instruments_.push_back(std::make_shared<HidInstrument>(id, *model, std::move(text)));
        } else {
            instruments_.push_back(std::make_shared<OceanInstrument>(id, *model, std::move(text)));
        }
    }
    kernelLevelChanged();
    return id;
}

int Registry::detach(int id) {
    std::shared_ptr<Instrument> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = instruments_.begin(); it != instruments_.end(); ++it) {
            if ((*it)->id() == id) {
                gone = *it;
                instruments_.erase(it);
                break;
            }
        }
    }
    if (!gone) return SPEC_ERR_INVALID_ARGUMENT;
    gone->unplug();
    kernelLevelChanged();
    return SPEC_SUCCESS;
}

void Registry::reset() {
    std::vector<std::shared_ptr<Instrument>> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone.swap(instruments_);
    }
    for (const auto& instrument : gone) instrument->unplug();
    kernelLevelChanged();
}

std::shared_ptr<Instrument> Registry::find(int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& instrument : instruments_) {
        if (instrument->id() == id) return instrument;
    }
    return nullptr;
}

size_t Registry::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return instruments_.size();
}

std::vector<std::shared_ptr<HidInstrument>> Registry::hidInstruments(uint16_t vendorId,
                                                                     uint16_t productId) const {
    std::vector<std::shared_ptr<HidInstrument>> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& instrument : instruments_) {
        const SimModel& m = instrument->model();
        if (!m.hid() || m.row->vendorId != vendorId || m.row->productId != productId)
            continue;
        if (!instrument->plugged()) continue;
        out.push_back(std::static_pointer_cast<HidInstrument>(instrument));
    }
    return out;
}

std::shared_ptr<HidInstrument> Registry::hidByPath(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& instrument : instruments_) {
        if (!instrument->model().hid() || !instrument->plugged()) continue;
        auto hid = std::static_pointer_cast<HidInstrument>(instrument);
        if (hid->path() == path) return hid;
    }
    return nullptr;
}

std::vector<std::shared_ptr<OceanInstrument>> Registry::oceanInstruments() const {
    std::vector<std::shared_ptr<OceanInstrument>> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& instrument : instruments_) {
        if (instrument->model().hid() || !instrument->plugged()) continue;
        out.push_back(std::static_pointer_cast<OceanInstrument>(instrument));
    }
    return out;
}

std::vector<std::shared_ptr<Instrument>> Registry::pluggedInstruments() const {
    std::vector<std::shared_ptr<Instrument>> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& instrument : instruments_)
        if (instrument->plugged()) out.push_back(instrument);
    return out;
}

bool Registry::installationPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& instrument : instruments_) {
        if (!instrument->model().hid()) continue;
        if (std::static_pointer_cast<HidInstrument>(instrument)->installationPending())
            return true;
    }
    return false;
}

}  // namespace prismora::sim
