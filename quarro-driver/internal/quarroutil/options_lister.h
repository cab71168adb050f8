// OptionsLister: an options record that is already built, passed where an option builder is
// expected. Its one setter copies the whole record over the target (absent fields too), then runs
// the callback.
//
//   quarroutil::OptionsLister<options::FindOptions> l(std::make_shared<options::FindOptions>(o));
//   auto opts = options::NewOptions<options::FindOptions>({&l});
//
// Thread-safety: as for option builders; building only reads the lister.

#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "quarro-driver/quarro/options/lister.h"

namespace quarro::quarroutil {

template <class T>
class OptionsLister final : public options::Lister<T> {
 public:
  // Either may be absent.
  OptionsLister(std::shared_ptr<const T> opts, std::function<base::Error(T&)> callback = nullptr)
      : Options(std::move(opts)), Callback(std::move(callback)) {
    setters_.push_back([this](T& target) -> base::Error {
      if (Options) target = *Options;
      if (Callback) return Callback(target);
      return nullptr;
    });
  }
  OptionsLister(const OptionsLister&) = delete;
  OptionsLister& operator=(const OptionsLister&) = delete;

  const std::vector<options::Setter<T>>& List() const override { return setters_; }

  std::shared_ptr<const T> Options;
  std::function<base::Error(T&)> Callback;

 private:
  std::vector<options::Setter<T>> setters_;
};

template <class T>
OptionsLister<T> NewOptionsLister(std::shared_ptr<const T> opts,
                                  std::function<base::Error(T&)> callback) {
  return OptionsLister<T>(std::move(opts), std::move(callback));
}

}  // namespace quarro::quarroutil
