#include "prismora/output/time_series.h"

#include "prismora/output/writers.h"
#include "prismora/system/status.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace prismora::cli {
namespace {

std::string value7(double v) {
    if (!std::isfinite(v)) return "nan";
    char text[32];
    std::snprintf(text, sizeof text, "%.7g", v);
    return text;
}

}  // namespace

TimeSeriesWriter::TimeSeriesWriter(const std::string& csvPath, const std::string& jsonlPath,
                                   Quantity quantity, const Measurement& identity)
    : csvPath_(csvPath), info_(identity) {
    info_.quantity = quantity;
    info_.values.clear();
    info_.wavelengths.clear();
    if (!csvPath.empty()) {
        checkCreatable(csvPath);
        checkCreatable(csvMetadataPath(csvPath));
        csv_ = std::make_unique<AtomicFile>(csvPath);
    }
    if (!jsonlPath.empty()) {
        checkCreatable(jsonlPath);
        jsonl_ = std::make_unique<AtomicFile>(jsonlPath);
    }
}

void TimeSeriesWriter::add(int64_t timestampMs, const std::vector<double>& x,
                           const std::vector<double>& y) {
    const size_t n = std::min(x.size(), y.size());
    if (rows_ == 0) firstMs_ = timestampMs;
    lastMs_ = timestampMs;
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(timestampMs));
    if (csv_) {
        if (rows_ == 0) {
            columns_.assign(x.begin(), x.begin() + static_cast<long>(n));
            std::string header = "timestamp_ms";
            for (double w : columns_) header += "," + fixed(w, 3);
            csv_->write(header + "\n");
        }
        // Values by column: a spectrum of another window leaves the
        // columns it does not cover empty ("nan").
        std::vector<double> row(columns_.size(), std::nan(""));
        const auto start = std::find(columns_.begin(), columns_.end(), n ? x.front() : std::nan(""));
        if (start != columns_.end()) {
            const size_t offset = static_cast<size_t>(start - columns_.begin());
            for (size_t i = 0; i < n && offset + i < row.size(); ++i) row[offset + i] = y[i];
        }
        std::string line = std::to_string(timestampMs);
        for (double v : row) line += "," + value7(v);
        csv_->write(line + "\n");
    }
    if (jsonl_) {
        Measurement m = makeMeasurement(info_.quantity, x, y);
        m.instrument = info_.instrument;
        m.displayName = info_.displayName;
        m.usbModel = info_.usbModel;
        m.serial = info_.serial;
        m.firmware = info_.firmware;
        m.integrationTimeUs = info_.integrationTimeUs;
        m.scans = info_.scans;
        m.boxcar = info_.boxcar;
        m.nonlinearityCorrected = info_.nonlinearityCorrected;
        m.strayLightCorrected = info_.strayLightCorrected;
        m.time = when;
        nlohmann::json j = toJson(m);
        j["timestamp_ms"] = timestampMs;
        jsonl_->write(jsonText(j, -1) + "\n");
    }
    ++rows_;
}

void TimeSeriesWriter::finish() {
    if (csv_) {
        nlohmann::json meta = csvMetadata(info_);
        meta["format"] = "prismora time series metadata 1";
        // The columns: timestamp_ms, then one per wavelength (named by it,
        // with three decimals).
        meta["columns"] = nlohmann::json::array({"timestamp_ms"});
        meta["wavelengths"] = columns_;
        meta["points"] = columns_.size();
        meta["rows"] = rows_;
        meta.erase("peak");
        meta.erase("saturated");
        meta.erase("saturated_pixels");
        meta.erase("full_scale_counts");
        if (rows_ > 0) {
            meta["timestamp"] = utcTimestampMs(std::chrono::system_clock::time_point(std::chrono::milliseconds(firstMs_)));
            meta["timestamp_last"] = utcTimestampMs(std::chrono::system_clock::time_point(std::chrono::milliseconds(lastMs_)));
        }
        AtomicFile metadata(csvMetadataPath(csvPath_));
        metadata.write(jsonText(meta) + "\n");
        csv_->commit();
        metadata.commit();
        csv_.reset();
    }
    if (jsonl_) {
        jsonl_->commit();
        jsonl_.reset();
    }
}

}  // namespace prismora::cli
