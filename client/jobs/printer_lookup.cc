#include "client/jobs/printer_lookup.h"

#include "client/printer/printer_assistant.h"
#include "client/printer/printer_description_builder.h"

namespace {

// Forwards to the printer assistant, which answers from the printer monitor's tables.
class AssistantPrinterLookup final : public PrinterLookup {
 public:
  std::string GetPrinterName(int32_t printerId) override {
    return PrinterAssistant::Instance().GetPrinterName(printerId);
  }
  std::string GetDriverName(int32_t printerId) override {
    return PrinterAssistant::Instance().GetDriverName(printerId);
  }
  bool IsPrinterUsrPolicyUnSet(const std::string& name) override {
    return PrinterDescriptionBuilder::IsPrinterUsrPolicyUnSet(name.c_str());
  }
};

}  // namespace

PrinterLookup& PrinterLookup::Assistant() {
  // Leaked on purpose: printer workers may still use it while static objects go away.
  static PrinterLookup* const lookup = new AssistantPrinterLookup();
  return *lookup;
}
