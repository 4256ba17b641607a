// The page's one stylesheet, in cascade order: the map library's rules first,
// then the theme, the controls every feature shares, and each feature's own.
import 'leaflet/dist/leaflet.css';
import './shared/theme.css';
import './shared/controls.css';
import './library/library.css';
import './viewer/viewer.css';
import './viewer/faces.css';
import './engine/engine.css';
import './share/share.css';
import './enrich/enrich.css';
import './people/people.css';
