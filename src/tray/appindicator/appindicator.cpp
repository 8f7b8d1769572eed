#include "tray/appindicator/appindicator.h"

#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/file.h"
#include "platform/platform.h"

namespace borvanek::tray {

namespace {

// A file name for icon bytes: panels cache icons by name, so each picture gets its own.
std::string iconName(std::span<const std::uint8_t> png) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : png) h = (h ^ b) * 1099511628211ull;
  char name[40];
  std::snprintf(name, sizeof name, "borvanek-%016llx.png", static_cast<unsigned long long>(h));
  return name;
}

bool writeFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return base::WriteFileAtomically(file, text, 0600).has_value();
}

class AppIndicatorService : public Service {
 public:
  AppIndicatorService() {
    // The panel reads the icon from a file; ours live in the user's runtime folder.
    iconDir = std::filesystem::path(g_get_user_runtime_dir()) / "borvanek-tray";
  }

  void Run(std::function<void()> ready) override {
    post([this, ready = std::move(ready)]() mutable {
      indicator = app_indicator_new("borvanek", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_title(indicator, "Борванек");
      menu = gtk_menu_new();
      app_indicator_set_menu(indicator, GTK_MENU(menu));
      std::lock_guard lock(mu);
      readyThread = std::thread(std::move(ready));
    });
    std::thread ended;
    {
      std::unique_lock lock(mu);
      quitCv.wait(lock, [this] { return quit; });
      ended = std::move(readyThread);
    }
    if (ended.joinable()) ended.join();
  }

  void SetIcon(std::span<const std::uint8_t> icon) override {
    std::vector<std::span<const std::uint8_t>> images = platform::IconImages(icon);
    if (images.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(iconDir, ec);
    ::chmod(iconDir.c_str(), 0700);
    std::filesystem::path file = iconDir / iconName(images.front());
    if (!std::filesystem::exists(file, ec) && !writeFile(file, images.front())) return;
    post([this, file] {
      app_indicator_set_icon_full(indicator, file.c_str(), "Борванек");
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    });
  }

  void SetTooltip(std::string_view text) override {
    // A StatusNotifierItem has no tooltip call here; its title is what panels show on hover.
    post([this, title = std::string(text)] { app_indicator_set_title(indicator, title.c_str()); });
  }

  int AddItem(std::string_view title, std::function<void()> clicked) override {
    int id = nextItem++;
    post([this, id, title = std::string(title), clicked = std::move(clicked)]() mutable {
      GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
      connectClick(item, std::move(clicked));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      gtk_widget_show(item);
      items[id] = item;
    });
    return id;
  }

  void SetItem(int id, std::string_view title, bool disabled) override {
    post([this, id, title = std::string(title), disabled] {
      auto it = items.find(id);
      if (it == items.end()) return;
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), title.c_str());
      gtk_widget_set_sensitive(it->second, !disabled);
    });
  }

  void AddSeparator() override {
    post([this] {
      GtkWidget* item = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      gtk_widget_show(item);
    });
  }

  void OnLeftClick(std::function<void()> handler) override {
    // Panels open the menu on a left click and tell the item no click of the icon itself; the
    // nearest is the secondary activation (a middle click), which goes to a hidden item.
    post([this, handler = std::move(handler)]() mutable {
      GtkWidget* item = gtk_menu_item_new_with_label("Открыть Борванек");
      connectClick(item, std::move(handler));
      gtk_widget_set_no_show_all(item, TRUE);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      app_indicator_set_secondary_activate_target(indicator, item);
    });
  }

  void Quit() override {
    auto remove = [this] {
      if (indicator) {
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator);
        indicator = nullptr;
      }
      std::lock_guard lock(mu);
      quit = true;
      quitCv.notify_all();
    };
    // At shutdown the window's loop may already have ended: on its thread, act at once.
    if (std::this_thread::get_id() == mainThread) {
      {
        std::lock_guard lock(mu);
        queue.clear();
      }
      remove();
    } else {
      post(remove);
    }
  }

 private:
  using Task = std::function<void()>;

  static void connectClick(GtkWidget* item, std::function<void()> clicked) {
    auto* fn = new std::function<void()>(std::move(clicked));
    g_signal_connect_data(
        item, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<Task*>(data))(); }), fn,
        +[](gpointer data, GClosure*) { delete static_cast<Task*>(data); }, GConnectFlags(0));
  }

  // Runs the task on the GTK thread, after every task posted before it.
  void post(Task task) {
    std::lock_guard lock(mu);
    if (quit) return;
    queue.push_back(std::move(task));
    if (scheduled) return;
    scheduled = true;
    g_idle_add(
        +[](gpointer self) -> gboolean {
          static_cast<AppIndicatorService*>(self)->drain();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void drain() {
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mu);
        if (queue.empty()) {
          scheduled = false;
          return;
        }
        task = std::move(queue.front());
        queue.pop_front();
      }
      // Nothing is queued after the removal, which comes last.
      task();
    }
  }

  std::thread::id mainThread = std::this_thread::get_id();
  std::filesystem::path iconDir;

  // GTK thread only.
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<int, GtkWidget*> items;

  std::atomic<int> nextItem{0};
  std::mutex mu;
  std::condition_variable quitCv;
  std::deque<Task> queue;
  bool scheduled = false;
  bool quit = false;
  std::thread readyThread;
};

}  // namespace

std::shared_ptr<Service> NewAppIndicatorService() {
  return std::make_shared<AppIndicatorService>();
}

}  // namespace borvanek::tray
