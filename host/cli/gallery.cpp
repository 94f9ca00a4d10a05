// SPDX-License-Identifier: MIT
#include "gallery.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "orbitshade/plugin_list.h"
#include "output/output_file.h"
#include "picture_file.h"
#include "description/presets.h"
#include "session/session.h"

namespace orbitshade {

namespace fs = std::filesystem;

namespace {

struct GalleryOptions {
  fs::path output = "gallery";
  fs::path plugin_dir; // empty: beside the executable, then installed
  std::vector<std::string> plugins; // by name; empty: see GalleryPlugins
  int width = 480;
  int height = 360;
  int supersample = 2;
  int threads = 0;
  bool quiet = false;
  std::string progress = "auto";
};

// Where the plug-ins are found by name: the folder asked for, or the build
// tree's or the install's.
PluginCatalog GalleryCatalog(const fs::path &requested) {
  // A folder asked for is the one place handed to the catalog; the installed folders are not added
  // behind it.
  return requested.empty() ? PluginCatalog::Installed() : PluginCatalog({requested});
}

// What WriteIndex needs of a finished picture. AddPicture fills it by position and many
// neighbouring fields are strings, so swapping two of them would still compile but mix up the
// captions.
struct Picture {
  std::string section;
  std::string heading; // what the caption names before the method
  int row;
  std::string title;
  std::string file; // relative to the gallery
  std::string preset; // "name: what it shows", or empty
  std::string note;   // why the picture looks as it does, if that needs saying
  std::string command; // the render command that makes the same picture
  RenderSummary summary;
};

std::string PresetCaption(const std::string &library, int row) {
  // A row without a preset gives an empty caption, and WriteIndex then prints no preset line.
  const Preset *preset = FindPreset(library, row);
  return preset == nullptr ? std::string() : std::string(preset->name) + ": " + preset->summary;
}

// What a picture alone would not explain.
std::string NoteFor(const std::string &library, int row) {
  if (row == 0)
    return "Row 0 is the table's \"none\": it colours nothing, so the picture is one flat colour.";
  if (library == "trapshade" && (row == 3 || row == 4))
    return "Row 4's total is a constant multiple of row 3's, and the colour range scales with it: "
           "on the same view the two give the same picture, so they are shown on different views.";
  return {};
}

// The point maps beyond z^2 + c, each with a method that suits it. Their
// pictures go into maps/, beside those of every method.
struct MapPicture {
  const char *map;
  // Passed to the renderer for every entry, but MapName shows it for a multibrot alone.
  int power;
  const char *library;
  int row;
  const char *palette;
  Complex center;
  double view_width;
};

// MapName makes the file name, so two entries must not share one: a second burning-ship with
// another power would get the same path as the first.
constexpr MapPicture kMapPictures[] = {
    {"burning-ship", 3, "trapshade", 1, "ice", {-0.4, -0.6}, 3.6},
    {"tricorn", 3, "dimshade", 2, "ocean", {-0.3, 0.0}, 3.6},
    {"multibrot", 3, "dimshade-early", 1, "twilight", {-0.1, 0.0}, 3.0},
    {"multibrot", 4, "trapshade", 6, "twilight", {0.0, 0.0}, 3.0},
    {"multibrot", 5, "dimshade", 3, "ocean", {0.0, 0.0}, 2.8},
    {"multibrot", 6, "trapshade", 2, "spectrum", {0.0, 0.0}, 2.8},
    {"multibrot", 7, "dimshade", 4, "twilight", {0.0, 0.0}, 2.6},
    {"multibrot", 8, "trapshade", 8, "ice", {0.0, 0.0}, 2.6},
};

// Multibrot with power 4 gives "multibrot4", while tricorn with power 3 stays "tricorn".
std::string MapName(const MapPicture &m) {
  return std::string(m.map) + (std::string_view(m.map) == "multibrot" ? std::to_string(m.power) : "");
}

// A new heading and grid start whenever the section differs from the previous picture's, so the
// pictures of one section must stand together: sections A, B, A would give three headings. Strings
// pass through HtmlEscape, because titles and commands may hold characters such as < or quotes;
// row numbers go in as they are.
void WriteIndex(const fs::path &directory, const std::vector<Picture> &pictures) {
  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<title>orbitshade gallery</title>\n<style>\n"
          "body{font-family:sans-serif;background:#111;color:#ddd;margin:2em}\n"
          "h2{margin-top:2em}\n"
          ".grid{display:flex;flex-wrap:wrap;gap:1.5em}\n"
          "figure{margin:0;max-width:480px}\n"
          "img{width:100%;height:auto;display:block}\n"
          "figcaption{font-size:0.85em;margin-top:0.4em}\n"
          "code{color:#9cf;white-space:pre-wrap}\n"
          "</style>\n</head>\n<body>\n<h1>orbitshade gallery</h1>\n";
  std::string section;
  for (const Picture &p : pictures) {
    if (p.section != section) {
      // Before the first section there is no grid to close. The same test after the loop closes
      // the last one, and prints nothing if there were no pictures.
      if (!section.empty())
        html << "</div>\n";
      section = p.section;
      html << "<h2>" << HtmlEscape(section) << "</h2>\n<div class=\"grid\">\n";
    }
    html << "<figure><img src=\"" << HtmlEscape(p.file) << "\" alt=\"" << HtmlEscape(p.heading)
         << " method " << p.row << "\"><figcaption><b>" << HtmlEscape(p.heading) << ", method "
         << p.row << "</b>: <code>" << HtmlEscape(p.title) << "</code>";
    if (!p.preset.empty())
      html << "<br>preset " << HtmlEscape(p.preset);
    if (!p.note.empty())
      html << "<br>" << HtmlEscape(p.note);
    html << "<br><code>" << HtmlEscape(p.command) << "</code></figcaption></figure>\n";
  }
  if (!section.empty())
    html << "</div>\n";
  html << "</body>\n</html>\n";

  AtomicOutputFile out(directory / "index.html");
  const std::string text = html.str();
  // A short write throws here, so Commit is reached with the whole text accepted by fwrite.
  if (std::fwrite(text.data(), 1, text.size(), out.file()) != text.size())
    throw RenderError(ErrorKind::kOutput, (directory / "index.html").string() + ": cannot write");
  out.Commit();
}

// A setting of a gallery picture, as the command line would give it.
using Setting = std::pair<std::string, std::vector<std::string>>;

// One picture: the method's preset with the gallery's options and `more`.
Session PictureSession(const GalleryOptions &options, const PluginCatalog &catalog, const std::string &library,
                       int row, const std::vector<Setting> &more = {}) {
  // A source of settings holds strings, so the numbers are turned into text. The source kind is
  // the one ParameterOptions::Source uses for a real command line.
  DescriptionSource settings{SourceKind::kOptions, {}, {}};
  const std::vector<Setting> common = {{"method", {std::to_string(row)}},
                                       {"width", {std::to_string(options.width)}},
                                       {"height", {std::to_string(options.height)}},
                                       {"supersample", {std::to_string(options.supersample)}},
                                       {"threads", {std::to_string(options.threads)}},
                                       {"progress", {options.progress}}};
  for (const std::vector<Setting> *list : {&common, &more})
    for (const auto &[key, values] : *list)
      settings.items.push_back({key, values, 0});
  // A flag counts by being present, with no values, so it is added just when it is wanted.
  if (options.quiet)
    settings.items.push_back({"quiet", {}, 0});
  Session session = OpenSession({library, {std::move(settings)}, {}}, catalog);
  // The default path, such as gallery/trapshade-3.png for row 3. The map and deep zoom pictures
  // replace it after the session is opened, since their names would otherwise repeat those of the
  // plain method pictures.
  session.parameters.run.output = (options.output / (library + "-" + std::to_string(row) + ".png")).string();
  return session;
}

// Missing parents are created too, and a directory that already exists is no error, so a gallery
// can be written into the same folder again.
void CreateDirectory(const fs::path &directory) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error)
    throw RenderError(ErrorKind::kOutput, directory.string() + ": " + error.message());
}

// What a gallery entry says about its picture; the picture itself comes
// from its parameters.
struct Entry {
  std::string section;
  std::string heading;
  std::string library;
  int row;
  std::string preset;
  std::string note;
  std::string command_file; // the file the shown render command writes
};

// Renders one picture of the gallery on the shared pool and records it.
void AddPicture(RenderContext &context, const GalleryOptions &options, const Session &session,
                const fs::path &file, Entry entry, std::vector<Picture> &pictures) {
  RenderSummary summary;
  try {
    summary = SavePicture(context, session, nullptr);
  } catch (const RenderError &e) {
    // Stopped by a signal: what is written stays, and the line says how much.
    if (e.kind() != ErrorKind::kCancelled || StopSignal() == 0)
      throw;
    const std::size_t n = pictures.size();
    throw RenderError(e.kind(), std::string("interrupted by ") + StopSignalName() + "; " + std::to_string(n) +
                                    (n == 1 ? " picture" : " pictures") + " written to " + options.output.string() +
                                    ", and no index.html");
  }
  Picture picture{std::move(entry.section), std::move(entry.heading), entry.row,
                  session.plugin.entry.DisplayTitle(entry.row),
                  file.generic_string(), std::move(entry.preset), std::move(entry.note),
                  RenderCommand(session, entry.command_file), summary};
  if (!options.quiet)
    std::fprintf(stderr, "%s: %s\n", session.parameters.run.output.c_str(), SummaryLine(picture.summary).c_str());
  pictures.push_back(std::move(picture));
}

// The plug-ins whose every method the gallery shows: those named, else the
// project's three where all are found, else every plug-in of the folders
// (a folder of someone else's plug-ins alone).
std::vector<std::string> GalleryPlugins(const GalleryOptions &options, const PluginCatalog &catalog) {
  if (!options.plugins.empty())
    return options.plugins;
  std::vector<std::string> ours(std::begin(kPluginNames), std::end(kPluginNames));
  const bool all_ours = std::all_of(ours.begin(), ours.end(), [&](const std::string &name) {
    try {
      catalog.Locate(name, PluginNaming::kNameOnly);
      return true;
    } catch (const RenderError &) {
      return false;
    }
  });
  if (all_ours)
    return ours;
  std::vector<std::string> skipped, found;
  for (const PluginEntry &entry : catalog.List(&skipped))
    found.push_back(entry.name);
  if (found.empty()) {
    std::string folders, reasons;
    for (const fs::path &folder : catalog.folders())
      folders += (folders.empty() ? "" : ", ") + folder.string();
    for (const std::string &why : skipped)
      reasons += (reasons.empty() ? "; skipped " : ", ") + why;
    throw RenderError(ErrorKind::kPluginMissing, "gallery: no plug-ins in " + folders + reasons);
  }
  for (const std::string &why : skipped)
    std::fprintf(stderr, "gallery: skipped %s\n", why.c_str());
  return found;
}

int RunGallery(const GalleryOptions &options) {
  const PluginCatalog catalog = GalleryCatalog(options.plugin_dir);
  const std::vector<std::string> libraries = GalleryPlugins(options, catalog);
  const std::set<std::string> shown(libraries.begin(), libraries.end());
  // Every picture shares the gallery's size options: a bad one is refused
  // before anything is written.
  {
    const int total = catalog.Resolve(libraries.front(), PluginNaming::kNameOnly).total();
    CheckRunSettings(PictureSession(options, catalog, libraries.front(), std::min(1, total - 1)).parameters.run);
  }
  CreateDirectory(options.output);

  // One pool for every picture: each worker loads a plug-in once and
  // rebinds it method by method.
  RenderContext context({options.threads, 0});
  std::vector<Picture> pictures;
  for (const std::string &library : libraries) {
    const int total = catalog.Resolve(library, PluginNaming::kNameOnly).total();
    for (int row = 0; row < total; ++row) {
      const Session session = PictureSession(options, catalog, library, row);
      // A method without a preset is shown with the plain defaults.
      const std::string caption =
          session.preset == nullptr ? std::string() : session.preset->name + ": " + session.preset->summary;
      AddPicture(context, options, session, fs::path(session.parameters.run.output).filename(),
                 {library, library, library, row, caption, NoteFor(library, row), ""}, pictures);
    }
  }

  // The maps and the deep zoom show the project's plug-ins, where they are shown.
  if (std::any_of(std::begin(kMapPictures), std::end(kMapPictures),
                  [&](const MapPicture &m) { return shown.count(m.library) != 0; }))
    CreateDirectory(options.output / "maps");
  for (const MapPicture &m : kMapPictures) {
    if (shown.count(m.library) == 0)
      continue;
    Session session = PictureSession(options, catalog, m.library, m.row,
                                     {{"map", {m.map}},
                                      {"power", {std::to_string(m.power)}},
                                      {"palette", {m.palette}},
                                      {"center", {ShortestText(m.center.re), ShortestText(m.center.im)}},
                                      {"view-width", {ShortestText(m.view_width)}}});
    const fs::path file = fs::path("maps") / (MapName(m) + ".png");
    session.parameters.run.output = (options.output / file).string();
    AddPicture(context, options, session, file,
               {"point maps", MapName(m) + " map, " + m.library, m.library, m.row,
                PresetCaption(m.library, m.row) + ", with the map's own view and palette", {},
                MapName(m) + ".png"},
               pictures);
  }

  // A view 1e-45 wide at a Misiurewicz point, far below what doubles
  // resolve: perturbation around a reference orbit.
  if (shown.count("dimshade") == 0) {
    WriteIndex(options.output, pictures);
    return static_cast<int>(pictures.size());
  }
  CreateDirectory(options.output / "deep");
  Session deep = PictureSession(options, catalog, "dimshade", 2,
                                {{"center",
                                  {"-0.10109636384562216102578544573862256546380544282625348387693",
                                   "0.95628651080914150077109605772997743580983333651052917003431"}},
                                 {"view-width", {"1e-45"}},
                                 {"maxiter", {"20000"}}});
  const fs::path deep_file = fs::path("deep") / "dimshade-2-1e-45.png";
  deep.parameters.run.output = (options.output / deep_file).string();
  AddPicture(context, options, deep, deep_file,
             {"deep zoom", "mandelbrot map 1e-45 wide, dimshade", "dimshade", 2,
              PresetCaption("dimshade", 2) + ", 1e-45 wide by perturbation", {}, "deep.png"},
             pictures);

  WriteIndex(options.output, pictures);
  return static_cast<int>(pictures.size());
}

} // namespace

// Works one character at a time and does not look at its own output again, so the ampersand of an
// inserted entity is not escaped twice: a<b becomes a&lt;b. Text that is already escaped would be
// escaped once more. Both kinds of quote are covered, as attribute values need.
std::string HtmlEscape(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: out += c; break;
    }
  }
  return out;
}

void AddGalleryCommand(CLI::App &app, CommandRun &run) {
  auto options = std::make_shared<GalleryOptions>();
  CLI::App *gallery = app.add_subcommand("gallery", "Render every method of the plug-ins, each with its preset");
  gallery->add_option("-o,--output", options->output, "Directory for the pictures and index.html")
      ->capture_default_str();
  gallery->add_option("--plugin-dir", options->plugin_dir, "Where the plug-ins are");
  gallery->add_option("--plugin", options->plugins,
                      "A plug-in to show, by name (repeatable; default: the project's three where "
                      "all are found, else every plug-in there)");
  gallery->add_option("--width", options->width, "Picture width")->capture_default_str();
  gallery->add_option("--height", options->height, "Picture height")->capture_default_str();
  gallery->add_option("--supersample", options->supersample, "N x N samples per pixel")
      ->capture_default_str();
  gallery->add_option("-j,--threads", options->threads, "Worker threads (0: every core)");
  gallery->add_flag("-q,--quiet", options->quiet, "No progress and no summaries");
  gallery->add_option("--progress", options->progress, "auto, always or never")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  gallery->callback([&run, options] {
    run = [options] {
      const int pictures = RunGallery(*options);
      if (!options->quiet)
        std::fprintf(stderr, "%d pictures and index.html in %s\n", pictures,
                     options->output.string().c_str());
      return kExitOk;
    };
  });
}

} // namespace orbitshade
