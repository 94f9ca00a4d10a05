// SPDX-License-Identifier: MIT
// orbitshade for Python: the command's render on the same render context,
// its picture, or the plug-in's raw outputs, as numpy arrays. Keyword arguments are parameter-file keys
// with _ for -; `params` reads a parameter file or a picture first and
// `preset` is the command's --preset.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "session/render_context.h"
#include "session/session.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace orbitshade {
namespace {

PyObject *g_error = nullptr; // orbitshade.RenderError

fs::path ModuleDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&ModuleDirectory), &info) == 0 || info.dli_fname == nullptr)
    return fs::current_path();
  return fs::absolute(info.dli_fname).parent_path();
}

// A keyword argument's values as a parameter file would give them.
std::vector<std::string> Values(const py::handle &value) {
  if (py::isinstance<py::str>(value)) {
    std::istringstream words(value.cast<std::string>());
    std::vector<std::string> values;
    for (std::string word; words >> word;)
      values.push_back(word);
    return values;
  }
  // Floats as Python writes them back: the shortest text that reads as the same double.
  if (py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value))
    return {py::repr(value).cast<std::string>()};
  if (py::isinstance<py::tuple>(value) || py::isinstance<py::list>(value)) {
    std::vector<std::string> values;
    for (const py::handle item : value)
      for (std::string &v : Values(item))
        values.push_back(std::move(v));
    return values;
  }
  return {py::str(value).cast<std::string>()};
}

struct Request {
  std::string plugin;
  SessionRequest session;
};

// `function` names the call in the messages, as Python's own do.
Request RequestOf(const char *function, const std::string &plugin, int method, const py::kwargs &params) {
  Request request;
  request.session.plugin = plugin;
  DescriptionSource options;
  options.items.push_back({"method", {std::to_string(method)}, 0});
  std::string params_file;
  for (const auto &[key_object, value] : params) {
    std::string key = key_object.cast<std::string>();
    if (key == "params") {
      params_file = value.cast<std::string>();
      continue;
    }
    if (key == "preset") {
      request.session.preset = value.cast<std::string>();
      continue;
    }
    std::replace(key.begin(), key.end(), '_', '-');
    if (FindParameter(key) == nullptr)
      throw py::type_error(std::string(function) + "() got an unexpected keyword argument '" +
                           key_object.cast<std::string>() + "'");
    if (py::isinstance<py::bool_>(value)) { // a switch
      if (value.cast<bool>())
        options.items.push_back({key, {}, 0});
      continue;
    }
    options.items.push_back({key, Values(value), 0});
  }
  if (!params_file.empty())
    request.session.sources.push_back(ReadDescriptionFile(params_file));
  request.session.sources.push_back(std::move(options));
  return request;
}

// Runs `work` off the interpreter's lock on its own thread, so that other
// Python threads go on and Ctrl-C (checked by the interpreter's thread)
// stops it.
template <typename Work> auto Interruptible(Work work) {
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { return work(stop.get_token()); });
  for (;;) {
    {
      py::gil_scoped_release unlocked;
      if (done.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready)
        break;
    }
    if (PyErr_CheckSignals() != 0) {
      stop.request_stop();
      py::gil_scoped_release unlocked;
      done.wait();
      break;
    }
  }
  if (PyErr_Occurred() != nullptr) {
    try {
      done.get();
    } catch (...) {
    }
    throw py::error_already_set();
  }
  return done.get();
}

Session SessionOf(const char *function, const std::string &plugin, int method, const py::kwargs &params) {
  const Request request = RequestOf(function, plugin, method, params);
  Session session =
      OpenSession(request.session, PluginCatalog::InstalledFrom(ModuleDirectory(), ORBITSHADE_PLUGINS_FROM_MODULE));
  CheckRunSettings(session.parameters.run);
  return session;
}

// The picture's rows kept whole, which become the array's memory. It takes
// that memory with the first row, once the memory check has counted it.
class PictureRows final : public RowSink {
public:
  PictureRows(std::size_t row_bytes, std::size_t rows) : row_bytes_(row_bytes), rows_(rows) {}
  void WriteRow(int y, const std::uint8_t *pixels) override {
    if (bytes.empty())
      bytes.resize(row_bytes_ * rows_);
    std::memcpy(&bytes[static_cast<std::size_t>(y) * row_bytes_], pixels, row_bytes_);
  }
  double Bytes() const { return static_cast<double>(row_bytes_) * static_cast<double>(rows_); }
  std::vector<std::uint8_t> bytes;

private:
  std::size_t row_bytes_, rows_;
};

py::array Render(const std::string &plugin, int method, const py::kwargs &params) {
  const Session session = SessionOf("render", plugin, method, params);
  const Scene &scene = session.parameters.scene;
  const int width = scene.view.pixels_wide, height = scene.view.pixels_high;
  PictureRows rows(static_cast<std::size_t>(width) * BytesPerPixel(RgbFormat(scene.depth)),
                   static_cast<std::size_t>(height));
  Interruptible([&](std::stop_token stop) {
    RenderContext context(ContextSettingsOf(session.parameters.run));
    RenderOptions options;
    options.stop = stop;
    return context.Render(session, rows, options, rows.Bytes());
  });
  // The array takes the rows' memory as it is: no second copy of the picture.
  auto kept = std::make_unique<std::vector<std::uint8_t>>(std::move(rows.bytes));
  std::uint8_t *data = kept->data();
  const std::size_t size = kept->size();
  py::capsule owner(kept.get(), [](void *bytes) { delete static_cast<std::vector<std::uint8_t> *>(bytes); });
  kept.release();
  const std::vector<py::ssize_t> shape{height, width, 3};
  if (scene.depth == 8)
    return py::array_t<std::uint8_t>(shape, data, owner);
  // The rows hold 16-bit samples as PNG stores them, high byte first: in
  // this machine's order, in place.
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const auto sample = static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]);
    std::memcpy(data + i, &sample, sizeof sample);
  }
  return py::array_t<std::uint16_t>(shape, reinterpret_cast<std::uint16_t *>(data), owner);
}

py::dict RenderRaw(const std::string &plugin, int method, const py::kwargs &params) {
  const Session session = SessionOf("render_raw", plugin, method, params);
  const View &view = session.parameters.scene.view;
  const int n = view.supersample;
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(view.pixels_high) * n,
                                       static_cast<py::ssize_t>(view.pixels_wide) * n};
  py::array_t<double> out_x(shape), out_y(shape), total(shape), iteration(shape);
  // The arrays are filled off the interpreter's lock, row by row as they come.
  struct : RowSink {
    double *x, *y, *t, *i;
    std::size_t row_samples;
    void WriteRow(int, const std::uint8_t *pixels) override {
      const auto *o = reinterpret_cast<const OrbitOutputs *>(pixels);
      for (std::size_t k = 0; k < row_samples; ++k, ++o) {
        *x++ = o->out_x;
        *y++ = o->out_y;
        *t++ = o->total;
        *i++ = o->iteration;
      }
    }
  } arrays;
  arrays.x = out_x.mutable_data(), arrays.y = out_y.mutable_data(), arrays.t = total.mutable_data(),
  arrays.i = iteration.mutable_data();
  arrays.row_samples = static_cast<std::size_t>(view.pixels_wide) * static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  Interruptible([&](std::stop_token stop) {
    RenderContext context(ContextSettingsOf(session.parameters.run));
    RenderOptions options;
    options.stop = stop;
    return context.RenderOutputs(session, arrays, options);
  });
  py::dict raw;
  raw["out_x"] = out_x;
  raw["out_y"] = out_y;
  raw["total"] = total;
  raw["iteration"] = iteration;
  return raw;
}

void RaiseRenderError(const RenderError &e) {
  py::object error = py::reinterpret_borrow<py::object>(g_error)(e.what());
  error.attr("kind") = std::string(ErrorKindName(e.kind()));
  error.attr("key") = e.key();
  PyErr_SetObject(g_error, error.ptr());
}

} // namespace
} // namespace orbitshade

PYBIND11_MODULE(orbitshade, m) {
  using namespace orbitshade;
  m.doc() = "Orbit-colouring plug-ins: render their pictures into numpy arrays";
  m.attr("__version__") = ORBITSHADE_VERSION;
  g_error = PyErr_NewExceptionWithDoc("orbitshade.RenderError",
                                      "A render that cannot be made; .kind says why, .key names the setting at fault.",
                                      PyExc_RuntimeError, nullptr);
  m.attr("RenderError") = py::handle(g_error);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p)
        std::rethrow_exception(p);
    } catch (const RenderError &e) {
      RaiseRenderError(e);
    }
  });
  m.def("render", &Render, py::arg("plugin"), py::arg("method") = 1,
        "The picture of `plugin`'s `method` as the command renders it: an array (height, width, 3) of\n"
        "uint8, or of uint16 for depth=16. Keywords are parameter-file keys with _ for - (view_width=1e-3,\n"
        "center=(re, im), maxiter='auto'); params= reads a parameter file or a picture first, preset=\n"
        "chooses a preset. The plug-in is a name or a path.");
  m.def("render_raw", &RenderRaw, py::arg("plugin"), py::arg("method") = 1,
        "The plug-in's outputs of every sample of the picture render() gives: a dict of float64\n"
        "arrays 'out_x', 'out_y', 'total' and 'iteration' (the count the plug-in's finish was given:\n"
        "where the orbit escaped, or maxiter), of the sample grid's shape (height * n, width * n) for\n"
        "supersample=n, sample (sx, sy) of pixel (x, y) at [y * n + sy, x * n + sx]. Keywords as for\n"
        "render().");
}
