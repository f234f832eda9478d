// Entry point: the portal application.
import './components/app';
