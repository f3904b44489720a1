// The spectra of `prismora watch` recorded as a time series: CSV with one
// row per collected spectrum (its time stamp, then one column per
// wavelength) and its metadata in FILE.json, and/or JSON Lines with one
// object per spectrum.  The files are written beside their targets and
// replace them when the recording ends (also when it ends by an error, so
// that what was recorded is kept); a write error is exit 14.
#pragma once

#include "prismora/device/measurement.h"
#include "prismora/output/atomic_file.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace prismora::cli {

class TimeSeriesWriter {
public:
    // Either path may be "" (not written).  Throws CliError.
    TimeSeriesWriter(const std::string& csvPath, const std::string& jsonlPath, Quantity quantity,
                     const Measurement& identity);
    bool active() const { return csv_ || jsonl_; }
    // One collected spectrum: values y at wavelengths x (the collection
    // window), with the store's time stamp (ms since 1970, UTC).
    void add(int64_t timestampMs, const std::vector<double>& x, const std::vector<double>& y);
    // Writes the CSV's metadata and puts the files in place.
    void finish();

private:
    std::unique_ptr<AtomicFile> csv_;
    std::unique_ptr<AtomicFile> jsonl_;
    std::string csvPath_;
    Measurement info_;  // identity, quantity and settings (no values)
    std::vector<double> columns_;  // the CSV's wavelengths, from the first spectrum
    size_t rows_ = 0;
    int64_t firstMs_ = 0, lastMs_ = 0;
};

}  // namespace prismora::cli
