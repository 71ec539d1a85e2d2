#include "shell/gtk/page_settings.hpp"

namespace zv::shell::gtk {
namespace {

// The page process measures its own memory by reading all of /proc/self/smaps,
// some tens of milliseconds each time; for one small page a measurement a
// minute (WebKit's default is every 30 s) halves what an idle client spends
// on it. Every other memory-pressure setting keeps WebKit's default.
constexpr double kMemoryPollSeconds = 60.0;

}  // namespace

WebKitWebContext* new_page_context(const std::string& data_dir, const std::string& cache_dir) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  // One page served from memory: WebKit's own caches would only cost memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

void apply_page_settings(WebKitSettings* settings, bool devtools, bool software_gl) {
  webkit_settings_set_enable_developer_extras(settings, devtools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (software_gl) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

}  // namespace zv::shell::gtk
