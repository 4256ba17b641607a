// Map tiles: GET /tiles/{z}/{x}/{y}.png answers a small drawn tile for any
// address, so the map draws in tests without reaching an outside tile server.
// The tile is an SVG (browsers go by the content type, not the name): pale land
// with a faint border and its own z/x/y, so a screenshot shows the tiles came.
#include <string>

#include "web.h"

namespace webstandin {

namespace {

std::string tile_svg(const std::string& z, const std::string& x, const std::string& y) {
  return "<svg xmlns='http://www.w3.org/2000/svg' width='256' height='256' viewBox='0 0 256 256'>"
         "<rect width='256' height='256' fill='#ebe6da'/>"
         "<path d='M0 .5H256M.5 0V256' stroke='#d6cfbf' stroke-width='1'/>"
         "<path d='M0 160C60 140 110 190 170 170S256 150 256 150V256H0Z' fill='#dfe7d3'/>"
         "<text x='8' y='20' font-family='sans-serif' font-size='11' fill='#b3aa96'>" +
         z + "/" + x + "/" + y + "</text></svg>";
}

}  // namespace

void add_tile_routes(httplib::Server& srv) {
  srv.Get(R"(/tiles/(\d+)/(\d+)/(\d+)\.png)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    // The route admits digits only, so the coordinates are safe to place in the drawing.
    res.set_content(tile_svg(req.matches[1], req.matches[2], req.matches[3]), "image/svg+xml");
  });
}

}  // namespace webstandin
