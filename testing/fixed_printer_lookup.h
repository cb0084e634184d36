// A PrinterLookup with a table of its own, for tests and benchmarks of the job
// processor: printer ids map to the names of queues the test created. The user policy
// question still goes to the local scheduler, as in the client.
//
// Thread safe: tests fill the table while printer workers read it.
#ifndef TESTING_FIXED_PRINTER_LOOKUP_H_
#define TESTING_FIXED_PRINTER_LOOKUP_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "client/jobs/printer_lookup.h"
#include "client/printer/printer_description_builder.h"

class FixedPrinterLookup final : public PrinterLookup {
 public:
  void Set(int32_t printerId, std::string name, std::string driver = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    printers_[printerId] = {std::move(name), std::move(driver)};
  }

  std::string GetPrinterName(int32_t printerId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = printers_.find(printerId);
    return it == printers_.end() ? "" : it->second.first;
  }
  std::string GetDriverName(int32_t printerId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = printers_.find(printerId);
    return it == printers_.end() ? "" : it->second.second;
  }
  bool IsPrinterUsrPolicyUnSet(const std::string& name) override {
    return PrinterDescriptionBuilder::IsPrinterUsrPolicyUnSet(name.c_str());
  }

 private:
  std::mutex mutex_;                                                 // guards printers_
  std::map<int32_t, std::pair<std::string, std::string>> printers_;  // id -> name, driver
};

#endif  // TESTING_FIXED_PRINTER_LOOKUP_H_
