import "../styles.css";
import { startPage } from "./boot";

startPage();
