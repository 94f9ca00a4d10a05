// SPDX-License-Identifier: MIT
#include "gallery.h"

#include <cstdio>
#include <sstream>

#include "exit_codes.h"
#include "output_file.h"
#include "plugin_library.h"
#include "renderer.h"

namespace orbitshade {

namespace fs = std::filesystem;

namespace {

// File names without their ending, in the order the gallery renders them and the index shows them.
const char *const kLibraries[] = {"trapshade", "dimshade", "dimshade-early"};

fs::path ExecutableDirectory() {
  // With an error_code the call reports failure instead of throwing; the current directory then
  // stands in for the program's.
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path(".") : self.parent_path();
}

// Beside the executable (a build tree), then where an install puts them.
fs::path FindPluginDirectory(const fs::path &requested) {
  // A directory given by the user is taken unchecked; a plug-in missing from it is reported when
  // RunGallery opens it.
  if (!requested.empty())
    return requested;
  const fs::path here = ExecutableDirectory();
  // One plug-in stands for the set: the first directory holding trapshade.so is chosen, without
  // looking for the others.
  for (const fs::path &candidate : {here, here / ORBITSHADE_PLUGINS_FROM_BIN})
    if (fs::exists(candidate / "trapshade.so"))
      return candidate;
  throw CommandError(kExitPluginMissing, "gallery: no plug-ins beside " + here.string() +
                                             " or installed; give --plugin-dir");
}

struct Picture {
  std::string library;
  int row;
  std::string title;
  std::string file;
  std::string channel;
  RenderSummary summary;
};

// Expects the pictures of one library to follow each other, as RunGallery collects them. A library
// that came up again later would get a second heading.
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
  std::string library;
  for (const Picture &p : pictures) {
    // A change of library closes the grid before it, if there was one, and opens the next under a
    // new heading. The starting empty name makes the first picture open the first grid.
    if (p.library != library) {
      if (!library.empty())
        html << "</div>\n";
      library = p.library;
      html << "<h2>" << HtmlEscape(library) << "</h2>\n<div class=\"grid\">\n";
    }
    html << "<figure><img src=\"" << HtmlEscape(p.file) << "\" alt=\"" << HtmlEscape(p.library)
         << " method " << p.row << "\"><figcaption>" << HtmlEscape(p.library) << ", method "
         << p.row << " (coloured by " << HtmlEscape(p.channel) << "): <code>" << HtmlEscape(p.title)
         << "</code></figcaption></figure>\n";
  }
  // Closes the last grid; with no pictures none was opened.
  if (!library.empty())
    html << "</div>\n";
  html << "</body>\n</html>\n";

  AtomicOutputFile out(directory / "index.html");
  const std::string text = html.str();
  // A short write throws before Commit, so an incomplete index is not committed.
  if (std::fwrite(text.data(), 1, text.size(), out.file()) != text.size())
    throw CommandError(kExitOutputError, (directory / "index.html").string() + ": cannot write");
  out.Commit();
}

} // namespace

// Each input character is looked at once, so the ampersands written as part of a replacement are
// not escaped again. Quotes are replaced too, because results also go inside the double-quoted src
// and alt attributes.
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

RenderParams GalleryView(const std::string &library, int row) {
  RenderParams p;
  if (library == "trapshade") {
    p.center = {-0.6, 0.0};
    p.view_width = 3.0;
    p.maxiter = 300;
    p.bailout = 8.0;
    p.epsilon = 0.05;
    p.palette = "fire";
  } else {
    p.center = {-0.6, 0.0};
    p.view_width = 3.0;
    p.maxiter = 300;
    p.bailout = 8.0;
    // Names other than trapshade share this branch, so dimshade-early, or a library added to the
    // list, gets twilight.
    p.palette = library == "dimshade" ? "ocean" : "twilight";
    p.est_scale = 1.0;
    // Row 5's total is 12.5 pi for every orbit; its outputs carry the picture.
    if (row == 5)
      p.channel = "out_x";
  }
  return p;
}

namespace {

// One picture's parameters: the library's view with the gallery's options.
RenderParams PictureParams(const GalleryOptions &options, const fs::path &plugin,
                           const std::string &library, int row) {
  RenderParams p = GalleryView(library, row);
  p.plugin = plugin.string();
  p.method = row;
  p.width = options.width;
  p.height = options.height;
  p.supersample = options.supersample;
  p.threads = options.threads;
  p.quiet = options.quiet;
  p.progress = options.progress;
  // Library and row together keep the names apart: row 1 of trapshade goes to trapshade-1.png.
  p.output = (options.output / (library + "-" + std::to_string(row) + ".png")).string();
  return p;
}

} // namespace

// Renders the rows of each library in turn and returns how many pictures were made. An error ends
// the run at once by exception; since the index is written last, it is then not written, while
// pictures finished earlier stay in the directory.
int RunGallery(const GalleryOptions &options) {
  const fs::path plugins = FindPluginDirectory(options.plugin_dir);
  // Every picture shares the gallery's size options: a bad one is refused
  // before anything is written.
  ValidateRenderParams(PictureParams(options, plugins / "trapshade.so", "trapshade", 1));
  std::error_code error;
  // A directory that already exists is not an error, so a gallery can be made again in the same
  // place.
  fs::create_directories(options.output, error);
  if (error)
    throw CommandError(kExitOutputError, options.output.string() + ": " + error.message());

  std::vector<Picture> pictures;
  for (const char *library : kLibraries) {
    const fs::path path = plugins / (std::string(library) + ".so");
    const PluginLibrary plugin = OpenPluginForCommand(path);
    for (int row = 0; row < plugin.total(); ++row) {
      const RenderParams p = PictureParams(options, path, library, row);
      ValidateRenderParams(p);
      // Only the file name, because index.html lies in the same directory and links to the picture
      // relative to itself.
      const std::string file = fs::path(p.output).filename().string();
      const std::string title = plugin.method(row).title;
      // The render runs inside this initializer, so the summary printed next is already that of
      // the finished picture.
      Picture picture{library, row, title, file, p.channel, RenderPicture(p, ParamsText(p, true), title)};
      if (!options.quiet)
        std::fprintf(stderr, "%s: %s\n", p.output.c_str(), SummaryLine(picture.summary).c_str());
      pictures.push_back(std::move(picture));
    }
  }
  WriteIndex(options.output, pictures);
  return static_cast<int>(pictures.size());
}

} // namespace orbitshade
